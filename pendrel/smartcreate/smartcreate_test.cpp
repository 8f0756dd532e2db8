/*
 * Checks the text handling around the model calls without making one: answers go straight into the
 * parsing and cleaning functions, and prompts are compared as built. The tables pair an input with
 * its exact result and print the input on failure. The prompt tests pin the order of the parts and
 * the line breaks between them, so a change of wording or spacing in prompts.cpp may need a change
 * here.
 */
#include "pendrel/smartcreate/smartcreate.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pendrel::smartcreate {
namespace {

TEST(SmartCreateParse, AnswersDecodeWithDefaultsAndCleaning) {
  // The rows cover a fence with and without a language name, missing and null members, an unknown
  // member, a folder name with no usable character, and modes outside the known three. "Large"
  // shows that case counts.
  const struct {
    std::string answer;
    std::string name, description, dir_name, mode;
  } cases[] = {
      {"```json\n{\"name\": \"Todo\"}\n```", "Todo", "", "project", "simple"},
      {"  ```\n{\"name\":\"A\",\"dirName\":\"My Cool_App!!\",\"mode\":\"large\"}```  ", "A", "",
       "my-cool-app", "large"},
      {"{\"dirName\":\"待办事项\",\"mode\":\"Large\"}", "未命名项目", "", "project", "simple"},
      {"{\"name\":\"B\",\"description\":\"一句话\",\"dirName\":\"--a--b--\",\"mode\":\"project\"}", "B",
       "一句话", "a-b", "project"},
      {"{\"name\":null,\"mode\":\"weird\",\"extra\":[1]}", "未命名项目", "", "project", "simple"},
  };
  for (const auto& c : cases) {
    const ProjectInfo info = parseResponse(c.answer);
    EXPECT_EQ(info.Name, c.name) << c.answer;
    EXPECT_EQ(info.Description, c.description) << c.answer;
    EXPECT_EQ(info.DirName, c.dir_name) << c.answer;
    EXPECT_EQ(info.Mode, c.mode) << c.answer;
  }
}

TEST(SmartCreateParse, UndecodableAnswersFail) {
  // Four ways to fail: plain prose, valid JSON that is an array, a name of the wrong type, and an
  // empty answer.
  for (const std::string answer : {"这不是 JSON", "```json\n[1, 2]\n```", "{\"name\": 5}", ""}) {
    const std::string error = test::ErrorOf([&] { (void)parseResponse(answer); });
    // Only the prefix is compared, because the cause after it depends on where the decoding
    // failed.
    EXPECT_TRUE(error.starts_with("解析 JSON 失败: ")) << answer << " -> " << error;
  }
}

TEST(SmartCreateDirName, Cleaning) {
  // A tab is dropped and not turned into a hyphen, so "a\tb" gives "ab". In "日志 Viewer 2" the
  // first word vanishes, and the hyphen left by its space is trimmed off.
  const struct {
    std::string in, want;
  } cases[] = {
      {"My Cool_App!!", "my-cool-app"}, {"中文项目", "project"},   {"--a--b--", "a-b"},
      {"", "project"},                  {"---", "project"},       {"v2 Engine", "v2-engine"},
      {"日志 Viewer 2", "viewer-2"},    {"a\tb", "ab"},           {"ÄBC", "bc"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeDirName(c.in), c.want) << c.in;
}

TEST(SmartCreateScript, AnswerCleaning) {
  // Backticks inside a line stay; only a fence that opens the answer counts. Indentation after the
  // first script line survives, while "  set -e" loses its own to the trimming. A fence with
  // nothing in it gives an empty script.
  const struct {
    std::string in, want;
  } cases[] = {
      {"```powershell\nline 1\nline 2\n```", "line 1\nline 2"},
      {"  echo hi  \n", "echo hi"},
      {"echo ```x```", "echo ```x```"},
      {"```echo hi```", "echo hi"},
      {"```sh\n\n  set -e\n  run\n```\n", "set -e\n  run"},
      {"```\n```", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanScriptResponse(c.in), c.want) << c.in;
}

TEST(SmartCreateScript, PromptLayout) {
  // The requirements close the prompt of every kind, so the tests below share them.
  const std::string tail =
      "要求：\n- 只输出脚本本身，不要任何解释，也不要 markdown 代码块\n- 简短实用\n"
      "- 出错时要明确报错，不要静默回退";
  // A kind without environment text or example, with a blank context.
  EXPECT_EQ(buildScriptPrompt("other", " \n ", "列出文件"),
            "你是一个脚本生成助手。\n\n\n\n脚本语法：Shell 脚本\n\n用户意图：列出文件\n\n" + tail);

  // With all the optional parts present, the search text runs from the context through syntax and
  // intent to the example, which fixes their order.
  const std::string ssh = buildScriptPrompt("ssh-startup", "conda env", "激活 py311");
  EXPECT_TRUE(ssh.starts_with("你是一个 Bash 脚本生成器")) << ssh;
  EXPECT_NE(ssh.find("\n\n上下文：conda env\n\n脚本语法：Bash 语法（POSIX shell），不要带 #!/bin/bash 行\n\n"
                     "用户意图：激活 py311\n\n参考示例：\n"
                     "source ~/.nvm/nvm.sh && nvm use 20 && export PATH=$HOME/.local/bin:$PATH\n\n"),
            std::string::npos)
      << ssh;
  EXPECT_TRUE(ssh.ends_with(tail));

  // Set-up scripts run under /bin/sh here: the model is asked for POSIX shell, with the
  // seven PN_ variables.
  const std::string cli = buildScriptPrompt("cli-tool", "", "配置 my-tool");
  EXPECT_EQ(cli.find("PowerShell"), std::string::npos) << cli;
  EXPECT_NE(cli.find("脚本语法：POSIX shell"), std::string::npos) << cli;
  for (const char* var : {"PN_WORK_DIR", "PN_API_KEY", "PN_BASE_URL", "PN_ANTHROPIC_URL",
                          "PN_MODEL_ID", "PN_MODEL_LIST", "PN_PROVIDER_ID"}) {
    EXPECT_NE(cli.find(var), std::string::npos) << var;
  }
  // The example has to follow its heading directly, with its quotes and dollar signs unchanged.
  EXPECT_NE(cli.find("\n参考示例：\nmkdir -p \"$PN_WORK_DIR/.my-tool\"\n"), std::string::npos);
}

TEST(SmartCreateAnalyze, PromptCarriesTheDescriptionAndTheExample) {
  // The braces show that the description isn't read as a format string.
  const std::string prompt = buildAnalyzePrompt("一个 {记账} 工具");
  EXPECT_NE(prompt.find("\n一个 {记账} 工具\n"), std::string::npos) << prompt;
  // The sample object must come out with single braces, though the template doubles them.
  EXPECT_NE(prompt.find("{\"name\": \"Todo List\", \"description\": \"一个简单的待办事项管理应用\", "
                        "\"dirName\": \"todo-list\", \"mode\": \"simple\"}"),
            std::string::npos)
      << prompt;
  for (const char* field : {"- name:", "- description:", "- dirName:", "- mode:", "\"my-project\""}) {
    EXPECT_NE(prompt.find(field), std::string::npos) << field;
  }
}

}  // namespace
}  // namespace pendrel::smartcreate
