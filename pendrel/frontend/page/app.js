// The first page of the program: shows the version and lists the events it receives.
// Tests read window.__pendrelEvents.
"use strict";

window.__pendrelEvents = [];

function showEvent(name, values) {
  const item = document.createElement("li");
  const label = document.createElement("span");
  label.className = "name";
  label.textContent = name;
  item.append(label, JSON.stringify(values));
  document.getElementById("events").append(item);
}

function showVersion(bridge) {
  bridge.call("GetAppVersion", []).then((info) => {
    document.getElementById("version").textContent = info.version;
    document.title = "Pendrel - " + info.version;
  }).catch((err) => {
    const box = document.getElementById("error");
    box.textContent = "无法读取版本: " + err;
    box.hidden = false;
  });
}

(function start() {
  const bridge = window.pendrel;
  if (!bridge) {
    document.getElementById("note").hidden = false;
    return;
  }
  bridge.on("*", (name, ...values) => {
    window.__pendrelEvents.push({name, values});
    showEvent(name, values);
  });
  showVersion(bridge);
})();
