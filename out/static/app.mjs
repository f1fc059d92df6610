// Shows the native side at work: device facts, pending hand-overs, events and command replies.
const EVENTS = [
  "new-event", "show-event", "settings-link", "calendar-link-opened", "ics-file-opened", "oauth-callback",
  "loopback-callback", "payment-complete", "menu-bar-action", "menu-bar-opened", "menu-bar-visibility-changed",
];

const $ = (id) => document.getElementById(id);

function describe(value) {
  if (value instanceof ArrayBuffer) value = new Uint8Array(value);
  if (value instanceof Uint8Array) return `${value.byteLength} bytes`;
  return JSON.stringify(value, null, 2);
}

function addLine(listId, text) {
  const list = $(listId);
  if (!list) return;
  const item = document.createElement("li");
  const time = document.createElement("span");
  time.className = "time";
  time.textContent = new Date().toLocaleTimeString();
  item.append(time, text);
  list.prepend(item);
}

function showError(context, error) {
  addLine("errors", `${context}: ${error instanceof Error ? error.message : String(error)}`);
}

function setPending(name, value) {
  const list = $("pending");
  if (!list) return;
  let dd = list.querySelector(`dd[data-name="${name}"]`);
  if (!dd) {
    const dt = document.createElement("dt");
    dt.textContent = name;
    dd = document.createElement("dd");
    dd.dataset.name = name;
    list.append(dt, dd);
  }
  dd.textContent = describe(value);
}

async function call(ipc, name, args = {}) {
  try {
    return await ipc.invoke(name, args);
  } catch (error) {
    showError(name, error);
    throw error;
  }
}

async function takePending(ipc) {
  const take = async (name) => {
    const value = await call(ipc, name).catch(() => "(rejected)");
    setPending(name, value);
    report(`pending:${name}`, { value: value instanceof ArrayBuffer || value instanceof Uint8Array ? describe(value) : value });
  };
  await take("take_pending_new_event");
  await take("take_pending_settings_link");
  await take("take_pending_calendar_link");
  await take("pending_ics_file_source");
  await take("take_pending_ics_file");
  const callback = await call(ipc, "peek_pending_oauth_callback").catch(() => null);
  setPending("peek_pending_oauth_callback", callback);
  report("pending:peek_pending_oauth_callback", { value: callback });
  if (typeof callback === "string") await call(ipc, "ack_pending_oauth_callback", { callbackUrl: callback }).catch(() => {});
}

async function refreshDevice(ipc) {
  const device = $("device");
  if (device) device.textContent = describe(await call(ipc, "get_device_context").catch(() => "(rejected)"));
}

async function start() {
  let ipc;
  try {
    ipc = await window.kestrelonBridge;
  } catch (error) {
    $("bridge-state").textContent = "no native bridge";
    $("bridge-state").classList.add("failed");
    showError("bridge", error);
    return;
  }
  $("bridge-state").textContent = "connected";
  $("bridge-state").classList.add("ready");

  for (const name of EVENTS) {
    ipc.listen(name, (event) => {
      const payload = event && "payload" in event ? event.payload : event;
      addLine("events", `${name} ${describe(payload)}`);
      report(`heard:${name}`, { payload });
      if (["new-event", "settings-link", "calendar-link-opened", "ics-file-opened", "oauth-callback"].includes(name))
        takePending(ipc).catch((error) => showError("take pending", error));
    }).catch((error) => showError(`listen ${name}`, error));
  }

  for (const button of document.querySelectorAll("button[data-command]")) {
    button.addEventListener("click", async () => {
      const name = button.dataset.command;
      try {
        const reply = await ipc.invoke(name, {});
        $("replies").textContent = `${name} → ${describe(reply)}`;
      } catch (error) {
        $("replies").textContent = `${name} ✗ ${error instanceof Error ? error.message : String(error)}`;
        showError(name, error);
      }
    });
  }
  $("refresh-device")?.addEventListener("click", () => refreshDevice(ipc));
  $("take-pending")?.addEventListener("click", () => takePending(ipc));

  if ($("device")) await refreshDevice(ipc);
  if ($("pending")) await takePending(ipc);
  await selfCheck(ipc);
}

// One console line per check, for whoever runs the program with the page's console on.
function report(check, result) {
  console.info("kestrelon-check " + JSON.stringify({ check, ...result }));
}

async function outcome(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (error) {
    return { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
}

async function selfCheck(ipc) {
  const device = await outcome(ipc.invoke("get_device_context", {}));
  report("device-context", device.ok && device.value && typeof device.value === "object"
    ? { ok: true, keys: Object.keys(device.value).sort() } : device);

  const echoed = new Promise((resolve) => {
    ipc.listen("kestrelon-check-echo", (event) => resolve(event && "payload" in event ? event.payload : event))
      .then(() => ipc.invoke("plugin:event|emit", { event: "kestrelon-check-echo", payload: { echo: 7 } }))
      .catch((error) => resolve({ failed: error instanceof Error ? error.message : String(error) }));
  });
  const timeout = new Promise((resolve) => setTimeout(() => resolve({ failed: "no event within 5 s" }), 5000));
  report("event", { payload: await Promise.race([echoed, timeout]) });

  report("plugin-granted", await outcome(ipc.invoke("plugin:app|version", {})));
  report("plugin-refused", await outcome(ipc.invoke("plugin:window-state|filename", {})));

  // The page's policy admits no inline script without hash or nonce.
  window.__kestrelonInlineRan = false;
  const inline = document.createElement("script");
  inline.textContent = "window.__kestrelonInlineRan = true;";
  document.head.append(inline);
  await new Promise((resolve) => setTimeout(resolve, 200));
  report("inline-script", { ran: window.__kestrelonInlineRan === true });
  inline.remove();

  await menuAndLinkChecks(ipc);
}

// The page's own context menu, built with the menu plug-in: a chosen item comes back through its channel.
async function menuAndLinkChecks(ipc) {
  const item = await outcome(ipc.invoke("plugin:menu|new", {
    kind: "MenuItem",
    options: { id: "say-hello", text: "Say hello" },
    handler: ipc.channel((id) => {
      addLine("events", `menu ${id}`);
      report("menu-chosen", { id });
    }),
  }));
  const menu = item.ok ? await outcome(ipc.invoke("plugin:menu|new", {
    kind: "Menu", options: { items: [[item.value[0], "MenuItem"]] },
  })) : item;
  if (menu.ok) {
    document.addEventListener("contextmenu", (event) => {
      event.preventDefault();
      ipc.invoke("plugin:menu|popup", { rid: menu.value[0], kind: "Menu", at: { x: event.clientX, y: event.clientY } })
        .catch((error) => showError("menu popup", error));
    });
  }
  report("menu-ready", menu.ok ? { ok: true } : menu);

  // A link that leaves the application opens in the browser; the page stays.
  const link = $("external-link");
  if (link) {
    link.addEventListener("click", () => {
      setTimeout(() => report("after-link", { href: location.href }), 500);
    });
    link.scrollIntoView({ block: "center" });
    const box = link.getBoundingClientRect();
    report("link-place", { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) });
  }
}

start();
