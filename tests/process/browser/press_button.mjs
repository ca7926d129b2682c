// Opens a page in headless Chromium over its DevTools protocol, clicks a
// button with the mouse once it is enabled, then prints the text of another
// element once it differs from what it showed before the click. Exit 0 with
// that text on stdout; 1 with the reason on stderr, within 45 s.
//
//   node --experimental-websocket press_button.mjs CHROMIUM PROFILE URL BUTTON WATCHED
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";

const [chromium, profile, url, button, watched] = process.argv.slice(2);
const deadline = Date.now() + 45000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const browser = spawn(chromium, ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--user-data-dir=" + profile,
  "--remote-debugging-port=0", "--window-size=1280,1100", "about:blank"], { stdio: "ignore" });

function fail(why) {
  process.stderr.write("press_button: " + why + "\n");
  browser.kill("SIGKILL");
  process.exit(1);
}

async function devtoolsPort() {
  const file = profile + "/DevToolsActivePort";
  while (Date.now() < deadline) {
    if (existsSync(file)) {
      const port = readFileSync(file, "utf8").split("\n")[0];
      if (port) return port;
    }
    await sleep(100);
  }
  return fail("Chromium gave no DevTools port");
}

async function pageSocket(port) {
  while (Date.now() < deadline) {
    const targets = await (await fetch("http://127.0.0.1:" + port + "/json/list")).json();
    const page = targets.find((t) => t.type === "page");
    if (page) return page.webSocketDebuggerUrl;
    await sleep(100);
  }
  return fail("no page to drive");
}

const socket = new WebSocket(await pageSocket(await devtoolsPort()));
await new Promise((resolve, reject) => {
  socket.onopen = resolve;
  socket.onerror = reject;
});
let nextId = 1;
const waiting = new Map();
socket.onmessage = (event) => {
  const message = JSON.parse(event.data);
  if (waiting.has(message.id)) {
    waiting.get(message.id)(message);
    waiting.delete(message.id);
  }
};
function call(method, params = {}) {
  const id = nextId++;
  socket.send(JSON.stringify({ id, method, params }));
  return new Promise((resolve) => waiting.set(id, resolve));
}
async function evaluate(expression) {
  const answer = await call("Runtime.evaluate", { expression, returnByValue: true });
  return answer.result && answer.result.result ? answer.result.result.value : undefined;
}
async function until(expression, what) {
  while (Date.now() < deadline) {
    const value = await evaluate(expression);
    if (value !== undefined && value !== null && value !== false) return value;
    await sleep(100);
  }
  return fail("timed out waiting for " + what);
}

await call("Page.navigate", { url });
const before = await until(`(() => { const e = document.getElementById(${JSON.stringify(watched)});
  return e ? e.textContent : null; })()`, "the watched element");
const box = await until(`(() => { const b = document.getElementById(${JSON.stringify(button)});
  if (!b || b.disabled) return null; const r = b.getBoundingClientRect();
  return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`, "the button to be enabled");
for (const type of ["mousePressed", "mouseReleased"]) {
  await call("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 });
}
const after = await until(`(() => { const t = document.getElementById(${JSON.stringify(watched)}).textContent;
  return t !== ${JSON.stringify(before)} ? t : null; })()`, "the watched element to change");
process.stdout.write(after + "\n");
socket.close();
browser.kill("SIGKILL");
process.exit(0);
