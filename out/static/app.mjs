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

async function scheduleAlertSoon(ipc) {
  const whenMs = Date.now() + 2000;
  const item = { id: "stand-in", whenMs, type: "stand-in", options: { title: "Stand-in alert", body: "Scheduled two seconds ago" } };
  await call(ipc, "schedule_item", { item }).catch(() => {});
  $("alerts").textContent = `stand-in alert due at ${new Date(whenMs).toLocaleTimeString()}`;
}

async function clearAlerts(ipc) {
  await call(ipc, "clear_all").catch(() => {});
  $("alerts").textContent = "cleared";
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
  $("alert-soon")?.addEventListener("click", () => scheduleAlertSoon(ipc));
  $("alert-clear")?.addEventListener("click", () => clearAlerts(ipc));
  $("take-pending")?.addEventListener("click", () => takePending(ipc));

  await sendTrayAgenda(ipc).catch(() => {});
  if ($("device")) await refreshDevice(ipc);
  if ($("pending")) await takePending(ipc);
  await selfCheck(ipc);
}

// A small agenda for the menu-bar item, so a run of the stand-in page shows it at work: a meeting a few minutes
// from now with a call link, one later today, and tomorrow's first.
async function sendTrayAgenda(ipc) {
  const now = Date.now();
  const minute = 60_000;
  const start = Math.ceil(now / minute) * minute + 5 * minute;
  const midnight = new Date(now);
  midnight.setHours(24, 0, 0, 0);
  const label = (ms) => new Date(ms).toLocaleTimeString([], { hour: "numeric", minute: "2-digit" });
  const event = (id, title, startMs, minutes, callUrl) =>
    ({ id, title, startMs, endMs: startMs + minutes * minute, isAllDay: false, startLabel: label(startMs), callUrl,
       icon: "" });
  await call(ipc, "set_tray_agenda", {
    events: [
      event("stand-in-1", "Design review", start, 30, "https://meet.example/design-review"),
      event("stand-in-2", "Lunch with Sam", start + 120 * minute, 60, null),
      event("stand-in-3", "Planning", midnight.getTime() + 9 * 60 * minute, 45, null),
    ],
    icons: {},
    tomorrowStartMs: midnight.getTime(),
    strings: {
      today: "Today", tomorrow: "Tomorrow", noMoreEventsToday: "No more events today", allDay: "All day",
      now: "Now", noTitle: "(No title)", joinCall: "Join Call", showInKestrelon: "Show in Kestrelon",
      openKestrelon: "Open Kestrelon", newEvent: "New Event\u2026", showEventTitle: "Show Event Title",
      quitKestrelon: "Quit Kestrelon", startsIn: "{title} in {duration}", startsNow: "{title} now",
      timeLeft: "{title} \u00b7 {duration} left", minutes: "{minutes}m", hours: "{hours}h",
      hoursMinutes: "{hours}h {minutes}m",
    },
  });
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

  await alertCheck(ipc);
  await menuAndLinkChecks(ipc);
}

// Alerts: an alert scheduled and cleared back to back never shows; the two after it show when they fall due, the
// first with texts that must stay text, the second (array form) with a path for an icon, which must not be used.
async function alertCheck(ipc) {
  const now = Date.now();
  const whenMs = [now + 2000, now + 3000];
  const cleared = ipc.invoke("schedule_item", {
    item: { id: "check-cleared", whenMs: now + 1000, type: "check", options: { title: "Cleared before it fell due" } },
  });
  const clear = ipc.invoke("clear_all", {});
  const items = [
    { id: "check-first", whenMs: whenMs[0], type: "check",
      options: { title: "R&D <sync>", body: 'Stand-in alert: <b>bold</b> & <a href="https://example.invalid/">link</a>',
                 icon: "x-office-calendar" } },
    ["check-second", whenMs[1], "check", ["Second stand-in alert", null, "/etc/passwd"]],
  ];
  const scheduled = ipc.invoke("schedule_items", { items });
  const result = await outcome(Promise.all([cleared, clear, scheduled]));
  report("alerts", { ok: result.ok, error: result.error, whenMs });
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
    report("link-place", { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2),
                          viewHeight: window.innerHeight });
  }
}

start();
