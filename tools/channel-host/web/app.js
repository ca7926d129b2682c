// channel-host's live view: reads the run's updates from /events (a layout
// first, then an update at the display's rate) and shows them: a trace per
// DOF, the pose of each driver's first six DOFs on a box, the latest values
// as text with their cycle, the run's status, drivers and error reports.
"use strict";

const HISTORY = 250;     // updates a trace keeps: 10 s at 25 a second
const HISTORY_SECONDS = 10;
const MAX_TRACES = 48;   // more DOFs are in the table only
const SHOWN_DRIVERS = 4; // the traces and rows of drivers after these fold away until asked for
const POSE_RANGE = 1.6;  // the largest position seen lands this far out
// The tracker's words are 16-bit: its full range is 32768 times its scale.
// A driver's first three DOFs are positions, the next three angles.
const FULL_SCALE = [65.482, 65.482, 65.482, 229.19, 229.19, 229.19];
// A still tracker's noise is a word or two: a trace spans at least a
// hundred words, so the noise stays small.
const MIN_SPAN = [0.2, 0.2, 0.2, 0.7, 0.7, 0.7];

const $ = (id) => document.getElementById(id);

let dofs = [];
let rows = [];
let history = [];
let traces = [];
let bodies = [];  // per driver with six DOFs: the indices of x, y, z, a1, a2, a3
let positionScale = 1;
let ended = false;

// The numbers come as text, as --csv prints them.
function number(text) {
  if (text === null) return NaN;
  if (text === "inf") return Infinity;
  if (text === "-inf") return -Infinity;
  return Number(text);
}

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

// Its name (or its DOF), after its driver's when there are several.
function dofLabel(d) {
  const own = d.name !== "" ? d.name : "DOF " + d.dof;
  return dofs.some((e) => e.driver !== dofs[0].driver) ? "driver " + d.driver + ": " + own : own;
}

// A DOF's place in its driver's range: 0 to 5 are the tracker's six.
function placeInDriver(i) {
  let k = i;
  while (k > 0 && dofs[k - 1].driver === dofs[i].driver) --k;
  return i - k;
}

// A canvas takes its size on the page, once it has one (a folded trace has none).
function sizeCanvas(canvas) {
  canvas.width = Math.max(1, Math.round(canvas.clientWidth * devicePixelRatio));
  canvas.height = Math.max(1, Math.round(canvas.clientHeight * devicePixelRatio));
}

// The drivers after the first SHOWN_DRIVERS: folded away under one line
// that says which they are, so that many drivers do not make a page
// many screens long.
function setUpFolding() {
  const drivers = [...new Set(dofs.map((d) => d.driver))];
  const folded = drivers.slice(SHOWN_DRIVERS);
  const more = $("more-drivers");
  more.hidden = folded.length === 0;
  more.open = false;
  $("more-drivers-summary").textContent = folded.length === 0 ? ""
    : (folded.length === 1 ? "driver " + folded[0] : "drivers " + folded[0] + " to " + folded[folded.length - 1]) +
      ": their traces and values";
  return (d) => folded.includes(d.driver);
}

function setUp(layout) {
  dofs = layout.dofs;
  history = dofs.map(() => []);
  const isFolded = setUpFolding();
  const body = $("values").tBodies[0];
  body.replaceChildren();
  rows = dofs.map((d) => {
    const tr = document.createElement("tr");
    tr.dataset.driver = d.driver;
    tr.dataset.dof = d.dof;
    if (isFolded(d)) {
      tr.className = "folded";
      tr.hidden = true;
    }
    cell(tr, d.driver);
    cell(tr, d.dof);
    cell(tr, d.name, "name");
    const r = { tr, value: cell(tr, "-", "value"), time: cell(tr, "-", "time"), written: cell(tr, "-", "written") };
    cell(tr, d.type, "text");
    r.min = cell(tr, "-", "min");
    r.max = cell(tr, "-", "max");
    body.appendChild(tr);
    return r;
  });
  const box = $("traces");
  box.replaceChildren();
  const moreBox = $("more-traces");
  moreBox.replaceChildren();
  traces = dofs.slice(0, MAX_TRACES).map((d) => {
    const div = document.createElement("div");
    div.className = "trace";
    const title = document.createElement("div");
    title.className = "title";
    const name = document.createElement("span");
    name.textContent = dofLabel(d);
    const now = document.createElement("span");
    now.className = "now";
    title.append(name, now);
    const canvas = document.createElement("canvas");
    div.append(title, canvas);
    (isFolded(d) ? moreBox : box).appendChild(div);
    return { div, canvas, now };
  });
  for (const t of traces) sizeCanvas(t.canvas);
  bodies = [];
  dofs.forEach((d, i) => {
    if (i + 5 < dofs.length && dofs[i + 5].driver === d.driver && (i === 0 || dofs[i - 1].driver !== d.driver)) {
      bodies.push([i, i + 1, i + 2, i + 3, i + 4, i + 5]);
    }
  });
}

function fillTable(id, items, columns) {
  const body = $(id).tBodies[0];
  body.replaceChildren();
  for (const item of items) {
    const tr = document.createElement("tr");
    columns.forEach(([key, className]) => cell(tr, item[key], className));
    body.appendChild(tr);
  }
}

// A driver's device as the table says it: answering, silent since T or never answered.
function deviceText(d) {
  if (ended && d.state === "answering") return "driver " + d.driver + " answered until the run ended";
  if (d.state === "answering") return "driver " + d.driver + " answering, last new value " + d.msSinceNew + " ms ago";
  if (d.state === "silent") {
    return "driver " + d.driver + " silent since " + d.silentSince + " s, no new value for " + d.msSinceNew + " ms";
  }
  if (d.state === "no inputs") return "driver " + d.driver + ": no input DOFs";
  return "driver " + d.driver + " never answered";
}

function showDevices(u) {
  const box = $("devices");
  box.replaceChildren();
  for (const d of u.devices) {
    const span = document.createElement("span");
    span.className = d.state === "silent" || d.state === "never answered" ? "device alarm" : "device";
    span.textContent = deviceText(d);
    box.appendChild(span);
  }
  rows.forEach((r, i) => r.tr.classList.toggle("stale", u.stale[i] === 1));
  traces.forEach((t, i) => t.div.classList.toggle("stale", u.stale[i] === 1));
}

function takeText(t) {
  if (t.notRecorded !== null) return t.name + (t.recording ? " " : " stopped, ") + "NOT RECORDED (" + t.notRecorded + ")";
  return t.name + (t.recording ? " recording, " : " stopped, ") + t.samples + " DOF values";
}

// "[driver 0] Error Reading port x360 in 6 s", as the table counts them.
function lineCount(l) {
  if (l.count <= 1) return "";
  return " x" + l.count + (l.seconds === 0 ? " in under 1 s" : " in " + l.seconds + " s");
}

function showDriverLines(u) {
  const list = $("driver-lines");
  list.replaceChildren();
  for (const l of u.driverLines) {
    const li = document.createElement("li");
    if (l.alarm) li.className = "alarm";
    li.textContent = l.text;
    const count = document.createElement("span");
    count.className = "count";
    count.textContent = lineCount(l);
    li.appendChild(count);
    list.appendChild(li);
  }
  if (u.driverLines.length === 0) {
    const li = document.createElement("li");
    li.className = "note";
    li.textContent = "none";
    list.appendChild(li);
  }
}

function showStatus(u) {
  $("cycle").textContent = u.cycle;
  $("command").textContent = u.command;
  $("rate").textContent = u.rate === null ? "-" : u.rate.toFixed(2) + " cycles/s";
  $("take").textContent = u.take === null ? "no take recording" : takeText(u.take);
  $("take").classList.toggle("alarm", u.take !== null && u.take.notRecorded !== null);
  $("take-path").textContent = u.take === null || u.take.path === "" ? "" : u.take.path;
  showDevices(u);
  showDriverLines(u);
  $("error-count").textContent = u.errorReports;
  $("recentre").textContent = u.recentre === null ? "none" : u.recentre;
  if (u.ended) $("recentre-button").disabled = true;
  fillTable("drivers", u.drivers, [["index"], ["pid"], ["state", "text"]]);
  // A driver killed by a signal, ended with a code other than 0, or failed is a failure.
  [...$("drivers").tBodies[0].rows].forEach((tr, k) => {
    tr.classList.toggle("alarm", /killed by signal|exited with code [1-9]|failed/.test(u.drivers[k].state));
  });
  fillTable("errors", u.errors, [["driver"], ["code"], ["flags"], ["count"], ["meaning", "text"]]);
  // An output that dropped nothing has no "why".
  const outputs = (u.outputs || []).map((o) => ({ ...o, why: o.why || "" }));
  fillTable("outputs", outputs, [["name", "text"], ["sent"], ["dropped"], ["why", "text"]]);
  $("errors-none").hidden = u.errors.length > 0;
}

// Who is on the stage: a broadcasting driver's listeners, a row each, and
// the link of a listening or remote driver; the panel stays hidden for a
// driver that tells neither.
function stageRow(l, now) {
  const tr = document.createElement("tr");
  cell(tr, l.name, "text");
  cell(tr, l.address + ":" + l.port, "text");
  cell(tr, Math.max(0, Math.floor(now - l.since)) + " s");
  cell(tr, l.cycles);
  cell(tr, l.ping_ms === null || l.ping_ms < 0 ? "-" : l.ping_ms.toFixed(1) + " ms");
  cell(tr, l.drops);
  return tr;
}

function showStage(u) {
  const stage = u.stage;
  const listeners = stage.listeners || [];
  $("stage").hidden = !stage.broadcasting && !stage.link;
  $("stage-counts").textContent = stage.broadcasting
    ? listeners.length + " now, most " + stage.most + ", " + stage.joins + " joins" : "";
  $("listeners").hidden = !stage.broadcasting;
  $("listeners").tBodies[0].replaceChildren(...listeners.map((l) => stageRow(l, stage.now)));
  $("link").hidden = !stage.link;
  if (stage.link) {
    const l = stage.link;
    $("link-text").textContent = l.peer + " " + l.state + " since " + new Date(l.since * 1000).toLocaleTimeString() +
      ", " + l.reconnects + " reconnects";
    $("link").classList.toggle("alarm", l.state !== "connected");
  }
}

function showValues(u) {
  $("values").dataset.cycle = u.cycle;
  $("values-cycle").textContent = u.cycle;
  rows.forEach((r, i) => {
    r.value.textContent = u.value[i];
    r.time.textContent = u.time[i];
    r.written.textContent = u.written[i];
    // An update without a cycle since the one before keeps the extremes shown.
    if (u.cyclesSince > 0) {
      r.min.textContent = u.min[i];
      r.max.textContent = u.max[i];
      history[i].push({ lo: number(u.min[i]), hi: number(u.max[i]), v: number(u.value[i]) });
      if (history[i].length > HISTORY) history[i].shift();
    }
  });
}

// The range a trace shows: the device's full range when chosen, else the
// values seen, widened to the least span.
function traceRange(i, points) {
  const place = placeInDriver(i);
  if ($("full-scale").checked && place < FULL_SCALE.length) return [-FULL_SCALE[place], FULL_SCALE[place]];
  let lo = Infinity;
  let hi = -Infinity;
  for (const p of points) {
    if (Number.isFinite(p.lo)) lo = Math.min(lo, p.lo);
    if (Number.isFinite(p.hi)) hi = Math.max(hi, p.hi);
  }
  if (!(lo <= hi)) return null;
  const least = place < MIN_SPAN.length ? MIN_SPAN[place] : Math.max(1e-3, Math.abs(hi) * 0.01);
  const span = Math.max((hi - lo) * 1.16, least);
  const middle = (hi + lo) / 2;
  return [middle - span / 2, middle + span / 2];
}

function rangeLabel(v) {
  return Math.abs(v) >= 100 ? v.toFixed(1) : Math.abs(v) >= 1 ? v.toFixed(2) : v.toPrecision(3);
}

// Where a trace is drawn in its canvas of w by h pixels: the scale's
// labels in a column of their own at the left, the time axis in a strip
// below, so the trace never covers them.
function traceFrame(w, h, ratio) {
  return { left: Math.round(48 * ratio), right: w - 2, top: 2, bottom: h - Math.round(14 * ratio) };
}

// The time axis: a tick every two seconds of the ten the trace keeps, the
// newest update at the right.
function timeTicks(frame) {
  const ticks = [];
  for (let s = HISTORY_SECONDS; s >= 0; s -= 2) {
    const x = frame.right - (s / HISTORY_SECONDS) * (frame.right - frame.left);
    ticks.push({ x, label: s === 0 ? "now" : "-" + s + " s" });
  }
  return ticks;
}

function drawTimeAxis(g, frame, ticks) {
  g.strokeStyle = "#d5d9df";
  g.fillStyle = "#67707e";
  g.textBaseline = "top";
  for (const [k, tick] of ticks.entries()) {
    g.beginPath();
    g.moveTo(tick.x, frame.top);
    g.lineTo(tick.x, frame.bottom + 3);
    g.stroke();
    // The first label starts at its tick, the last ends at it, the others are centred.
    g.textAlign = k === 0 ? "left" : k === ticks.length - 1 ? "right" : "center";
    g.fillText(tick.label, tick.x, frame.bottom + 3);
  }
  g.textAlign = "left";
}

function drawTrace(t, i, points, latest) {
  const g = t.canvas.getContext("2d");
  const w = t.canvas.width;
  const h = t.canvas.height;
  g.clearRect(0, 0, w, h);
  t.now.textContent = latest;
  const frame = traceFrame(w, h, devicePixelRatio);
  g.font = Math.round(10 * devicePixelRatio) + "px ui-monospace, monospace";
  drawTimeAxis(g, frame, timeTicks(frame));
  const range = traceRange(i, points);
  if (range === null) return;
  const [lo, hi] = range;
  const y = (v) => frame.bottom - ((v - lo) / (hi - lo)) * (frame.bottom - frame.top);
  const step = (frame.right - frame.left) / HISTORY;
  const x0 = frame.right - points.length * step;
  if (lo < 0 && hi > 0) {
    g.strokeStyle = "#d5d9df";
    g.beginPath();
    g.moveTo(frame.left, y(0));
    g.lineTo(frame.right, y(0));
    g.stroke();
  }
  g.fillStyle = "rgba(46, 111, 212, 0.25)";
  points.forEach((p, k) => {
    if (Number.isFinite(p.lo) && Number.isFinite(p.hi)) {
      g.fillRect(x0 + k * step, y(p.hi), Math.max(step, 1), Math.max(y(p.lo) - y(p.hi), 1));
    }
  });
  g.strokeStyle = "#2e6fd4";
  g.lineWidth = Math.max(1, devicePixelRatio * 1.5);
  g.beginPath();
  let drawing = false;
  points.forEach((p, k) => {
    if (!Number.isFinite(p.v)) {
      drawing = false;
      return;
    }
    const px = x0 + (k + 0.5) * step;
    if (drawing) g.lineTo(px, y(p.v));
    else g.moveTo(px, y(p.v));
    drawing = true;
  });
  g.stroke();
  // The scale beside the trace: its top and its bottom, right-aligned in their column.
  g.fillStyle = "#67707e";
  g.textAlign = "right";
  g.textBaseline = "top";
  g.fillText(rangeLabel(hi), frame.left - 4, frame.top);
  g.textBaseline = "bottom";
  g.fillText(rangeLabel(lo), frame.left - 4, frame.bottom);
  g.textAlign = "left";
}

// ---- the pose: a box moved by x, y, z and turned by the three angles
// (about z, then y, then x, in degrees), seen from above and aside.

function rotation(a1, a2, a3) {
  const r = Math.PI / 180;
  const [c1, s1, c2, s2, c3, s3] = [Math.cos(a1 * r), Math.sin(a1 * r), Math.cos(a2 * r), Math.sin(a2 * r),
    Math.cos(a3 * r), Math.sin(a3 * r)];
  return [
    [c1 * c2, c1 * s2 * s3 - s1 * c3, c1 * s2 * c3 + s1 * s3],
    [s1 * c2, s1 * s2 * s3 + c1 * c3, s1 * s2 * c3 - c1 * s3],
    [-s2, c2 * s3, c2 * c3],
  ];
}

function apply(m, p) {
  return [0, 1, 2].map((i) => m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2]);
}

// The view: turned 35 degrees about the vertical, looking 25 degrees down.
function makeCamera() {
  const yaw = (-35 * Math.PI) / 180;
  const pitch = (25 * Math.PI) / 180;
  const z = [[Math.cos(yaw), -Math.sin(yaw), 0], [Math.sin(yaw), Math.cos(yaw), 0], [0, 0, 1]];
  const x = [[1, 0, 0], [0, Math.cos(pitch), -Math.sin(pitch)], [0, Math.sin(pitch), Math.cos(pitch)]];
  return [0, 1, 2].map((i) => [0, 1, 2].map((j) => x[i][0] * z[0][j] + x[i][1] * z[1][j] + x[i][2] * z[2][j]));
}
const camera = makeCamera();
const CORNERS = [[-1, -1, -1], [1, -1, -1], [1, 1, -1], [-1, 1, -1], [-1, -1, 1], [1, -1, 1], [1, 1, 1], [-1, 1, 1]];

// A body's centre lies at most POSE_RANGE out on each axis and its axes
// reach 1 from it: the view is fitted so that all of that room, seen
// through the camera, stays inside the canvas.
const REACH = POSE_RANGE + 1;
const VIEW_DEPTH = 7;

function fitView(canvas) {
  let [uLo, uHi, wLo, wHi] = [Infinity, -Infinity, Infinity, -Infinity];
  for (const c of CORNERS) {
    const v = apply(camera, c.map((k) => k * REACH));
    const depth = VIEW_DEPTH + v[1];
    uLo = Math.min(uLo, v[0] / depth);
    uHi = Math.max(uHi, v[0] / depth);
    wLo = Math.min(wLo, v[2] / depth);
    wHi = Math.max(wHi, v[2] / depth);
  }
  const f = Math.min((canvas.width * 0.96) / (uHi - uLo), (canvas.height * 0.96) / (wHi - wLo));
  return { f, cx: canvas.width / 2 - (f * (uLo + uHi)) / 2, cy: canvas.height / 2 + (f * (wLo + wHi)) / 2 };
}
let view = null;

function project(canvas, p) {
  if (view === null) view = fitView(canvas);
  const v = apply(camera, p);
  const depth = VIEW_DEPTH + v[1];
  return { x: view.cx + (view.f * v[0]) / depth, y: view.cy - (view.f * v[2]) / depth, depth };
}

function line(g, canvas, a, b, colour, width) {
  const pa = project(canvas, a);
  const pb = project(canvas, b);
  g.strokeStyle = colour;
  g.lineWidth = width;
  g.beginPath();
  g.moveTo(pa.x, pa.y);
  g.lineTo(pb.x, pb.y);
  g.stroke();
}

const FACES = [[0, 1, 2, 3], [4, 5, 6, 7], [0, 1, 5, 4], [2, 3, 7, 6], [1, 2, 6, 5], [0, 3, 7, 4]];
const HALF = [0.55, 0.35, 0.18];
const BODY_COLOURS = ["46, 111, 212", "212, 120, 46", "60, 160, 90", "150, 80, 190"];

function drawBody(g, canvas, position, turn, colour) {
  const world = (b) => {
    const r = apply(turn, b);
    return [position[0] + r[0], position[1] + r[1], position[2] + r[2]];
  };
  const corners = CORNERS.map((c) => project(canvas, world([c[0] * HALF[0], c[1] * HALF[1], c[2] * HALF[2]])));
  const faces = FACES.map((f) => ({ f, depth: f.reduce((s, i) => s + corners[i].depth, 0) / 4 }));
  faces.sort((a, b) => b.depth - a.depth);
  for (const { f } of faces) {
    g.beginPath();
    f.forEach((i, k) => (k === 0 ? g.moveTo(corners[i].x, corners[i].y) : g.lineTo(corners[i].x, corners[i].y)));
    g.closePath();
    g.fillStyle = "rgba(" + colour + ", 0.35)";
    g.fill();
    g.strokeStyle = "rgba(" + colour + ", 0.9)";
    g.lineWidth = 1.5;
    g.stroke();
  }
  const origin = world([0, 0, 0]);
  line(g, canvas, origin, world([1.0, 0, 0]), "#d23c3c", 3);
  line(g, canvas, origin, world([0, 0.8, 0]), "#2f9e44", 3);
  line(g, canvas, origin, world([0, 0, 0.6]), "#2e6fd4", 3);
}

function drawPose(u) {
  const canvas = $("pose");
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);
  // The floor and the world's axes.
  for (let k = -2; k <= 2; ++k) {
    line(g, canvas, [k, -2, -1.2], [k, 2, -1.2], "#e1e4e8", 1);
    line(g, canvas, [-2, k, -1.2], [2, k, -1.2], "#e1e4e8", 1);
  }
  line(g, canvas, [0, 0, 0], [2.2, 0, 0], "#f0b4b4", 1);
  line(g, canvas, [0, 0, 0], [0, 2.2, 0], "#b4dcbc", 1);
  line(g, canvas, [0, 0, 0], [0, 0, 1.6], "#b4c8f0", 1);
  g.font = "13px system-ui, sans-serif";
  for (const [label, end, colour] of [["x", [2.35, 0, 0], "#d23c3c"], ["y", [0, 2.35, 0], "#2f9e44"],
    ["z", [0, 0, 1.75], "#2e6fd4"]]) {
    const p = project(canvas, end);
    g.fillStyle = colour;
    g.fillText(label, p.x - 4, p.y + 4);
  }
  if (bodies.length === 0) {
    g.fillStyle = "#67707e";
    g.fillText("no driver with six DOFs", 12, 20);
    return;
  }
  const values = u.value.map(number);
  for (const b of bodies) {
    for (const i of b.slice(0, 3)) {
      if (Number.isFinite(values[i])) positionScale = Math.max(positionScale, Math.abs(values[i]));
    }
  }
  bodies.forEach((b, n) => {
    const v = b.map((i) => (Number.isFinite(values[i]) ? values[i] : 0));
    const position = v.slice(0, 3).map((p) => (p / positionScale) * POSE_RANGE);
    drawBody(g, canvas, position, rotation(v[3], v[4], v[5]), BODY_COLOURS[n % BODY_COLOURS.length]);
  });
  showPoseLegend(u);
}

// Beside the pose: whose box is which colour, what a grid square is worth
// and the numbers drawn.
function showPoseLegend(u) {
  const legend = $("pose-legend");
  legend.replaceChildren();
  bodies.forEach((b, n) => {
    const swatch = document.createElement("span");
    swatch.className = "swatch";
    swatch.style.background = "rgb(" + BODY_COLOURS[n % BODY_COLOURS.length] + ")";
    legend.append(swatch, "driver " + dofs[b[0]].driver);
  });
  legend.append(" \u2014 axes: x red, y green, z blue; a grid square is " +
    rangeLabel(positionScale / POSE_RANGE) + " position units");
  const body = $("pose-numbers").tBodies[0];
  body.replaceChildren();
  for (const b of bodies) {
    const tr = document.createElement("tr");
    cell(tr, dofs[b[0]].driver);
    for (const i of b) cell(tr, u.value[i]);
    body.appendChild(tr);
  }
}

function update(u) {
  // The run's last update shows the devices as they were at its end.
  ended = ended || u.ended;
  showStatus(u);
  showStage(u);
  showValues(u);
  traces.forEach((t, i) => drawTrace(t, i, history[i], u.value[i]));
  drawPose(u);
  if (u.ended) {
    source.close();
    const state = $("connection");
    const code = u.exitCode;
    state.textContent = code === null ? "the run has ended"
      : "the run has ended: channel-host exit code " + code + (code === 0 ? " (ok)" : " (failed)");
    state.className = code === null || code === 0 ? "state ended" : "state failed";
  }
}

const source = new EventSource("events");
source.addEventListener("layout", (e) => setUp(JSON.parse(e.data)));
function redrawTraces() {
  traces.forEach((t, i) => drawTrace(t, i, history[i], t.now.textContent));
}
$("full-scale").addEventListener("change", redrawTraces);
// Unfolded, the traces take their size and are drawn; the rows show.
$("more-drivers").addEventListener("toggle", () => {
  for (const tr of $("values").querySelectorAll("tr.folded")) tr.hidden = !$("more-drivers").open;
  for (const t of traces) sizeCanvas(t.canvas);
  redrawTraces();
});
source.addEventListener("update", (e) => update(JSON.parse(e.data)));
// The run's token comes in the stream's layout: only this page can read it,
// and the recentre request carries it.
let runToken = null;
source.addEventListener("layout", (e) => {
  runToken = JSON.parse(e.data).token || null;
  $("recentre-button").disabled = ended || runToken === null;
});
$("recentre-button").addEventListener("click", () => {
  if (runToken === null) return;
  fetch("recentre", { method: "POST", headers: { "X-Run-Token": runToken } }).catch(() => {});
});
source.addEventListener("open", () => {
  $("connection").textContent = "live";
  $("connection").className = "state live";
});
source.addEventListener("error", () => {
  if (ended) return;
  $("connection").textContent = "reconnecting";
  $("connection").className = "state";
});
