#pragma once
// A topic's private folder and its project.json: its work directory's, or for a sub-topic
// its own under "tabs" (every read and write of a topic's session ids goes through these).
// Any thread; the file lock of project.json is the project package's.

#include <functional>
#include <string>

#include "pendrel/project/config.h"
#include "pendrel/topic/topic.h"

namespace pendrel::app {

std::string pendrelDir(const topic::Topic& t);
project::Config loadProjectCfg(const topic::Topic& t);
void saveProjectCfg(const topic::Topic& t, const project::Config& config);
// One load-change-save cycle on the topic's own project.json, under its file lock.
void updateProjectCfg(const topic::Topic& t, const std::function<void(project::Config&)>& change);

}  // namespace pendrel::app
