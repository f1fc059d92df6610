// Waits for the native bridge, which the shell may inject after the page's own scripts have started.
(function () {
  "use strict";
  function waitForBridge(timeoutMs) {
    return new Promise(function (resolve, reject) {
      if (window.__KESTRELON_IPC__) return resolve(window.__KESTRELON_IPC__);
      var done = false;
      function finish() {
        if (done || !window.__KESTRELON_IPC__) return;
        done = true;
        clearInterval(timer);
        clearTimeout(limit);
        resolve(window.__KESTRELON_IPC__);
      }
      window.addEventListener("kestrelon-ipc-ready", finish, { once: true });
      var timer = setInterval(finish, 50);
      var limit = setTimeout(function () {
        if (done) return;
        done = true;
        clearInterval(timer);
        reject(new Error("the native bridge did not appear within " + timeoutMs + " ms"));
      }, timeoutMs);
    });
  }
  window.kestrelonBridge = waitForBridge(10000);
})();
