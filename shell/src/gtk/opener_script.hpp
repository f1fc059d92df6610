#pragma once
// The opener's page script: links that leave the application open in the user's browser through
// "plugin:opener|open_url" (which keeps to the opener's scope), so the page stays where it is. Links within the
// application navigate as usual.
#include <string_view>

namespace shell::gtk::opener {

inline constexpr std::string_view PAGE_SCRIPT = R"JS((() => {
  'use strict';
  const ipc = () => window.__KESTRELON_IPC__;
  const leaves = (url, target) => url.origin !== location.origin || target === '_blank';
  const open = (url) => {
    const bridge = ipc();
    if (bridge) bridge.invoke('plugin:opener|open_url', { url: url.href }).catch((error) => console.error(error));
  };
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (link === null) return;
    let url;
    try { url = new URL(link.href, location.href); } catch { return; }
    if (!leaves(url, link.target)) return;
    event.preventDefault();
    if (url.origin === location.origin) location.assign(url.href);  // the application opens no second window
    else open(url);
  });
  // The application opens no second web view: its own pages load here, others in the browser.
  window.open = (target) => {
    let url;
    try { url = new URL(target === undefined ? 'about:blank' : String(target), location.href); } catch { return null; }
    if (url.origin === location.origin) location.assign(url.href);
    else open(url);
    return null;
  };
})();)JS";

}  // namespace shell::gtk::opener
