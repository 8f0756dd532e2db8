#!/bin/sh
# 这是一个自定义工具启动脚本的示例。
# 把它复制到 ~/.config/Pendrel/tool_scripts/{tool_id}.sh 即可覆盖该工具的默认行为。
#
# 脚本运行时可用的环境变量:
#   PN_WORK_DIR       话题的工作目录(也是脚本的当前目录)
#   PN_API_KEY        服务商的 API 密钥
#   PN_BASE_URL       服务商的 OpenAI 兼容接口地址
#   PN_ANTHROPIC_URL  服务商的 Anthropic 兼容接口地址
#   PN_MODEL_ID       话题选择的模型 ID
#   PN_MODEL_LIST     服务商全部模型的 ID,以逗号分隔
#   PN_PROVIDER_ID    服务商 ID

set -ef

tab=$(printf '\t')
cr=$(printf '\r')

# 把一个值写成 JSON 字符串:转义反斜杠、双引号、换行、回车和制表符,
# 去掉其余控制字符;末尾的 x 保住值末尾的换行。
json_str() {
  printf '%sx' "$1" | tr -d '\001-\010\013\014\016-\037' | sed \
    -e ':a' -e '$!N' -e '$!ba' \
    -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e "s/$tab/\\\\t/g" -e "s/$cr/\\\\r/g" \
    -e 's/\n/\\n/g' -e 's/x$//' -e 's/^/"/' -e 's/$/"/'
}

dir="${PN_WORK_DIR:-.}/.my-tool"
mkdir -p "$dir"

# 按逗号拆分模型列表,去掉每项两端的空白并丢弃空项。
models=""
old_ifs=$IFS
IFS=,
for m in $PN_MODEL_LIST; do
  m=${m#"${m%%[![:space:]]*}"}
  m=${m%"${m##*[![:space:]]}"}
  [ -n "$m" ] || continue
  models="${models:+$models, }$(json_str "$m")"
done
IFS=$old_ifs

cat > "$dir/config.json" <<JSON
{
  "apiKey": $(json_str "$PN_API_KEY"),
  "baseUrl": $(json_str "$PN_BASE_URL"),
  "model": $(json_str "$PN_MODEL_ID"),
  "models": [$models]
}
JSON

echo "已写入 $dir/config.json"
