// The console page: one event stream brings pictures, blobs, status and parameters; parameter
// changes and relearning go back by POST. Nothing is loaded from anywhere but this console.
//
// A console that needs its token (off loopback) is opened with the login link velsark-host prints,
// whose #login= code is good for one use: the page takes it out of the address bar at once and
// trades it for a session id, kept in localStorage (this origin's alone, port included) and sent
// as "Authorization: Bearer" on every request. The event stream is read with fetch, so that it can
// carry the header too. No cookie is ever set: cookies ignore ports. The browser still records the
// link in its history when it opens it; the code in it is spent a moment later.
'use strict';

const PLOT_SECONDS = 30;
const TABLE_ROWS = 200;
const SLIDER_SPAN = 1000; // a continuous control wider than this gets a number field alone
const $ = (id) => document.getElementById(id);

const state = {
  parameters: [],
  samples: [],          // [t, blobs, pluginMs], t in the console's seconds
  returnedBitmap: null, // kept for redrawing the overlay when it is switched
  inputBitmap: null,
  overlayBlobs: [],
  secondPicture: 'returned', // what the stream is asked for beside the input
  frameSize: null,           // [width, height] of the pictures, in frame pixels
  corners: [],               // picked frame points, [x, y] each
  picking: false,
  plotsDirty: false,
};

// ---- Login ----

const SESSION_KEY = 'velsark-console-session';
const auth = { session: localStorage.getItem(SESSION_KEY) };

// The login link's code, out of the address bar before anything else happens.
function takeLoginCode() {
  const found = /(?:^#|&)login=([^&]*)/.exec(location.hash);
  if (!found) return null;
  history.replaceState(null, '', location.pathname + location.search);
  return decodeURIComponent(found[1]);
}

function withSession(headers = {}) {
  return auth.session ? { ...headers, Authorization: `Bearer ${auth.session}` } : headers;
}

function keepSession(session) {
  auth.session = session || null;
  if (auth.session) localStorage.setItem(SESSION_KEY, auth.session);
  else localStorage.removeItem(SESSION_KEY);
}

// A code or the typed token for a session; the token itself is never kept.
async function logIn(body) {
  let answer;
  try {
    answer = await fetch('/api/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      credentials: 'omit',
      cache: 'no-store',
    });
  } catch (error) {
    return `the console did not answer (${error.message})`;
  }
  if (!answer.ok) return (await answer.text()).trim() || `refused (${answer.status})`;
  keepSession((await answer.json()).session);
  return null;
}

const SESSION_UNKNOWN = 'This page\'s session is not valid any more: the run was restarted (a new run knows no earlier '
  + 'session, and makes a new token unless one is given), or its sessions ended. Open the newest login link '
  + 'velsark-host printed, or type the token.';
const LINK_SPENT = 'This login link was used already, or it has expired (it is good once, for 5 minutes). Type the '
  + 'token, or open a newer login link.';

function showLogin(message) {
  $('login').hidden = false;
  $('login-message').textContent = message;
  setConnection('not logged in', 'lost');
}

$('login-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const token = $('login-token').value.trim();
  $('login-token').value = '';
  if (!token) return;
  const refused = await logIn({ token });
  if (refused) {
    showLogin(`Not logged in: ${refused}.`);
    return;
  }
  $('login').hidden = true;
  connect();
});

// ---- Parameters ----
// What the plugin makes of each value (a switch on or off, the count, the level) is the host's
// verdict, sent with the value; the page shows it and never works it out from the value.

function displayText(text) { return (text || '').replace(/[\s\u0000]+$/, ''); }

// A value that is not finite comes as null; the plugin's display text says which it is.
function valueText(p) { return p.value === null ? displayText(p.display) : String(p.value); }

const pending = { changes: {}, busy: false, lastAsked: {} };

function requestChange(name, value) {
  pending.changes[name] = value;
  pending.lastAsked[name] = value;
  if (!pending.busy) sendChanges();
}

async function sendChanges() {
  const changes = pending.changes;
  pending.changes = {};
  pending.busy = true;
  try {
    const answer = await fetch('/api/params', {
      method: 'POST',
      headers: withSession({ 'Content-Type': 'application/json' }),
      body: JSON.stringify(changes),
      credentials: 'omit',
    });
    if (answer.status === 401) {
      showLogin(SESSION_UNKNOWN);
      showParameters(state.parameters);
    } else if (answer.ok) {
      $('change-error').textContent = '';
      showParameters((await answer.json()).parameters);
    } else {
      $('change-error').textContent = `Not changed (${answer.status}): ${(await answer.text()).trim()}`;
      showParameters(state.parameters); // back to what the run has
    }
  } catch (error) {
    $('change-error').textContent = `Not changed: ${error.message}`;
  }
  pending.busy = false;
  if (Object.keys(pending.changes).length > 0) sendChanges();
}

async function relearn() {
  try {
    const answer = await fetch('/api/relearn', {
      method: 'POST',
      headers: withSession({ 'Content-Type': 'application/json' }),
      body: '{}',
      credentials: 'omit',
    });
    if (answer.status === 401) showLogin(SESSION_UNKNOWN);
    else if (answer.ok) {
      $('change-error').textContent = '';
      showParameters((await answer.json()).parameters);
    } else {
      $('change-error').textContent = `Not relearnt (${answer.status}): ${(await answer.text()).trim()}`;
    }
  } catch (error) {
    $('change-error').textContent = `Not relearnt: ${error.message}`;
  }
}

// A control being edited is left alone until its change is sent.
function editing(element) { return element.dataset.editing === '1'; }

function numberInput(p, cls) {
  const input = document.createElement('input');
  input.type = 'number';
  input.className = cls;
  input.min = p.min;
  input.max = p.max;
  input.step = p.kind === 'whole' ? 1 : (p.step || 'any');
  input.addEventListener('input', () => { input.dataset.editing = '1'; });
  input.addEventListener('change', () => {
    input.dataset.editing = '';
    const value = Number(input.value);
    if (input.value !== '' && Number.isFinite(value)) requestChange(p.name, value);
  });
  return input;
}

function buildControl(p) {
  const row = document.createElement('div');
  row.className = 'param';
  row.dataset.name = p.name;
  row.dataset.kind = p.kind;

  const name = document.createElement('span');
  name.className = 'name';
  // The host's settings share a prefix that says nothing in their own section.
  name.textContent = p.group === 'host' ? p.name.replace(/^velsark-host\//, '') : p.name;
  name.title = p.name;
  const controls = document.createElement('span');
  controls.className = 'controls';
  const display = document.createElement('span');
  display.className = 'display';
  display.title = "the plugin's display text";
  const hint = document.createElement('span');
  hint.className = 'hint';
  hint.textContent = p.hint || '';
  const verdict = document.createElement('span');
  verdict.className = 'state quiet';

  if (p.kind === 'state') {
    // Shown, never set: its display text is the state.
    row.classList.add('state');
    if (p.action === 'relearn') {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'relearn';
      button.textContent = 'Relearn';
      button.title = 'Learn the background again from the next frame on';
      button.addEventListener('click', relearn);
      controls.append(button);
    }
    controls.append(verdict);
    row.append(name, display, controls, hint);
    return row;
  }
  if (p.kind === 'switch') {
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'switch';
    box.addEventListener('change', () => requestChange(p.name, box.checked ? 1 : 0));
    controls.append(box, verdict);
  } else {
    if (p.kind === 'continuous' && p.max - p.min <= SLIDER_SPAN) {
      const slider = document.createElement('input');
      slider.type = 'range';
      slider.className = 'slider';
      slider.min = p.min;
      slider.max = p.max;
      slider.step = p.step || 'any';
      slider.addEventListener('input', () => {
        slider.dataset.editing = '1';
        row.querySelector('.number').value = slider.value;
        requestChange(p.name, Number(slider.value));
      });
      // The value a drag ends on was asked for by its last input event already.
      slider.addEventListener('change', () => {
        slider.dataset.editing = '';
        if (pending.lastAsked[p.name] !== Number(slider.value)) requestChange(p.name, Number(slider.value));
      });
      controls.append(slider);
    }
    controls.append(numberInput(p, 'number'), verdict);
  }
  row.append(name, controls, display, hint);
  return row;
}

// The plugin's parameters, and apart from them the host stages' settings.
function placeControls(box, parameters) {
  const names = parameters.map((p) => p.name).join('\n');
  if (box.dataset.names !== names) {
    box.replaceChildren(...parameters.map(buildControl));
    box.dataset.names = names;
  }
}

function showParameters(parameters) {
  const host = parameters.filter((p) => p.group === 'host');
  placeControls($('parameters'), parameters.filter((p) => p.group !== 'host'));
  placeControls($('host-settings'), host);
  $('host-panel').hidden = host.length === 0;
  state.parameters = parameters;
  for (const p of parameters) {
    const row = $('parameters-panel').querySelector(`.param[data-name="${CSS.escape(p.name)}"]`);
    row.dataset.value = String(p.value);
    row.querySelector('.display').textContent = displayText(p.display);
    row.dataset.verdict = p.verdict || '';
    const toggle = row.querySelector('.switch');
    if (toggle) toggle.checked = p.verdict === 'on';
    row.querySelector('.state').textContent = !p.verdict ? '' : toggle ? `${p.verdict} (${valueText(p)})` : `read as ${p.verdict}`;
    for (const input of row.querySelectorAll('.slider, .number')) {
      if (!editing(input)) input.value = p.value === null ? '' : String(p.value);
    }
  }
}

// ---- Pictures and overlay ----

function decodeJpeg(base64) {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
}

function labelCount() {
  const n = Number($('label-count').value);
  return Number.isFinite(n) && n >= 0 ? Math.floor(n) : 20;
}

// Blobs come selected first, largest first: the first N are labelled, with their track when they
// have one (T7), else the plugin's ID. Blobs the host leaves out are drawn dim, without a label.
function drawOverlay(context, width, height, blobs) {
  const scale = Math.max(1, width / 640);
  context.lineWidth = 2 * scale;
  context.font = `${Math.round(13 * scale)}px system-ui, sans-serif`;
  context.textBaseline = 'bottom';
  const labels = [];
  const most = labelCount();
  for (const [id, x, y, angle, major, , track, selected] of blobs) {
    const cx = x * width, cy = y * height;
    const dx = (Math.cos(angle) * major) / 2, dy = (Math.sin(angle) * major) / 2;
    const chosen = selected !== false;
    context.strokeStyle = chosen ? '#ffb000' : 'rgba(154, 161, 171, 0.7)';
    context.beginPath();
    context.moveTo(cx - dx, cy - dy);
    context.lineTo(cx + dx, cy + dy);
    context.stroke();
    context.fillStyle = chosen ? '#ff3b7f' : 'rgba(154, 161, 171, 0.7)';
    context.beginPath();
    context.arc(cx, cy, (chosen ? 3 : 2) * scale, 0, 2 * Math.PI);
    context.fill();
    if (!chosen || labels.length >= most) continue;
    // The label on a dark tag, readable on white blobs and black background alike.
    const label = track ? `T${track}` : String(id), lx = cx + 5 * scale, ly = cy - 4 * scale;
    labels.push(label);
    const tagWidth = context.measureText(label).width + 6 * scale, tagHeight = 16 * scale;
    context.fillStyle = 'rgba(10, 12, 16, 0.8)';
    context.fillRect(lx - 3 * scale, ly - tagHeight + 2 * scale, tagWidth, tagHeight);
    context.fillStyle = track ? '#ffd166' : '#7cc7ff';
    context.fillText(label, lx, ly);
  }
  context.canvas.dataset.labels = labels.join(' ');
}

function drawReturned() {
  const bitmap = state.returnedBitmap;
  if (!bitmap) return;
  const canvas = $('returned-picture');
  if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
  }
  const context = canvas.getContext('2d');
  context.drawImage(bitmap, 0, 0);
  if ($('overlay').checked) drawOverlay(context, canvas.width, canvas.height, state.overlayBlobs);
  else canvas.dataset.labels = '';
  drawCorners(context);
}

function drawInput() {
  const bitmap = state.inputBitmap;
  if (!bitmap) return;
  const canvas = $('input-picture');
  if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
  }
  const context = canvas.getContext('2d');
  context.drawImage(bitmap, 0, 0);
  drawCorners(context);
}

function redrawPictures() {
  drawInput();
  drawReturned();
}

// Only the newest pictures are decoded: any that arrive while one pair decodes replace each other.
const pictures = { next: null, busy: false };

function showPictures(message) {
  pictures.next = message;
  if (!pictures.busy) decodePictures();
}

async function decodePictures() {
  pictures.busy = true;
  while (pictures.next) {
    const message = pictures.next;
    pictures.next = null;
    try {
      const shows = message.shows || 'returned';
      const [input, second] = await Promise.all([decodeJpeg(message.input), decodeJpeg(message[shows])]);
      if (state.inputBitmap) state.inputBitmap.close();
      state.inputBitmap = input;
      if (state.returnedBitmap) state.returnedBitmap.close();
      state.returnedBitmap = second;
      state.overlayBlobs = message.blobs;
      state.frameSize = [message.width, message.height];
      redrawPictures();
      $('returned-caption').textContent = shows === 'prepared' ? 'Prepared for the plugin (what "Threshold" cuts)'
        : state.secondPicture === 'prepared' ? 'Returned by the plugin (this run prepares no picture of its own)'
          : 'Returned by the plugin';
      $('pictures').dataset.frame = String(message.frame);
      $('pictures').dataset.shows = shows;
      $('picture-frame').textContent = `frame ${message.frame}, ${message.width} × ${message.height}`;
    } catch (error) {
      $('picture-frame').textContent = `picture not shown: ${error.message}`;
    }
  }
  pictures.busy = false;
}

// ---- Screen corners ----
// Four clicks on either picture, in the order --screen-corners takes them, give the option in frame
// pixels. The frame spans 0 to width and 0 to height; a canvas shows it scaled to fit its box
// (object-fit: contain), so a click is mapped through the picture's own rectangle inside the box.

const CORNER_NAMES = ['top-left', 'top-right', 'bottom-right', 'bottom-left'];

function framePointOf(canvas, event) {
  const box = canvas.getBoundingClientRect();
  const fit = Math.min(box.width / canvas.width, box.height / canvas.height);
  const left = box.left + (box.width - canvas.width * fit) / 2, top = box.top + (box.height - canvas.height * fit) / 2;
  return [(event.clientX - left) / fit, (event.clientY - top) / fit];
}

function turnAt(points, k) {
  const [ax, ay] = points[(k + 3) % 4], [bx, by] = points[k], [cx, cy] = points[(k + 1) % 4];
  return (bx - ax) * (cy - by) - (by - ay) * (cx - bx);
}

// Why these corners cannot calibrate the frame, or '' when they can: inside the frame, and a convex
// quadrilateral in the given order, either way round (a mirrored camera runs it the other way).
function cornersProblem(points, width, height) {
  for (let k = 0; k < 4; k++) {
    const [x, y] = points[k];
    if (x < 0 || y < 0 || x > width || y > height) return `the ${CORNER_NAMES[k]} corner (${x}, ${y}) lies outside the ${width} × ${height} frame`;
  }
  const turns = [0, 1, 2, 3].map((k) => turnAt(points, k));
  const flat = turns.findIndex((t) => t === 0);
  if (flat >= 0) return `the corners before and after the ${CORNER_NAMES[flat]} corner lie on one line with it`;
  const positive = turns.filter((t) => t > 0).length;
  if (positive === 2) return 'the corners cross over: the quadrilateral top-left, top-right, bottom-right, bottom-left crosses itself';
  if (positive === 1 || positive === 3) {
    const odd = positive === 1;
    const dent = turns.findIndex((t) => (t > 0) === odd);
    return `the quadrilateral is not convex: it is dented at the ${CORNER_NAMES[dent]} corner`;
  }
  return '';
}

function showCorners() {
  const points = state.corners;
  const box = $('corners');
  box.hidden = !state.picking && points.length === 0;
  box.classList.remove('bad');
  $('clear-corners').hidden = points.length === 0;
  $('pick-corners').classList.toggle('active', state.picking);
  $('pictures').classList.toggle('picking', state.picking);
  let prompt = '', option = '';
  if (points.length < 4) {
    prompt = `Click the screen's ${CORNER_NAMES[points.length]} corner (${points.length + 1} of 4).`;
  } else {
    const [width, height] = state.frameSize;
    const problem = cornersProblem(points, width, height);
    if (problem) {
      prompt = `These corners cannot calibrate: ${problem}. Clear them and pick again.`;
      box.classList.add('bad');
    } else {
      prompt = 'Start the next run with';
      option = `--screen-corners ${points.map(([x, y]) => `${x},${y}`).join(',')}`;
    }
  }
  $('corners-prompt').textContent = prompt;
  $('corners-option').textContent = option;
  box.dataset.count = String(points.length);
  redrawPictures();
}

function drawCorners(context) {
  const points = state.corners;
  if (points.length === 0) return;
  const scale = Math.max(1, context.canvas.width / 640);
  context.save();
  context.strokeStyle = '#58d68d';
  context.fillStyle = '#58d68d';
  context.lineWidth = 2 * scale;
  context.setLineDash(points.length === 4 ? [] : [6 * scale, 4 * scale]);
  context.beginPath();
  points.forEach(([x, y], k) => (k === 0 ? context.moveTo(x, y) : context.lineTo(x, y)));
  if (points.length === 4) context.closePath();
  context.stroke();
  context.font = `${Math.round(12 * scale)}px system-ui, sans-serif`;
  points.forEach(([x, y], k) => {
    context.beginPath();
    context.arc(x, y, 4 * scale, 0, 2 * Math.PI);
    context.fill();
    context.fillText(CORNER_NAMES[k], x + 6 * scale, y - 6 * scale);
  });
  context.restore();
}

function pickCorner(event) {
  if (!state.picking || !state.frameSize) return;
  const canvas = event.currentTarget;
  const [x, y] = framePointOf(canvas, event);
  // Whole pixels: a click is no finer than that on a picture shown at its size or smaller.
  state.corners.push([Math.round(x), Math.round(y)]);
  if (state.corners.length === 4) state.picking = false;
  showCorners();
}

$('pick-corners').addEventListener('click', () => {
  state.picking = true;
  state.corners = [];
  showCorners();
});
$('clear-corners').addEventListener('click', () => {
  state.picking = false;
  state.corners = [];
  showCorners();
});
for (const id of ['input-picture', 'returned-picture']) $(id).addEventListener('click', pickCorner);

// ---- Plots ----

// Points come in time order, each once; one that is not newer than the last is dropped all the
// same, so that no plot line can go back in time.
function addSamples(samples) {
  if (!samples || samples.length === 0) return;
  let newest = state.samples.length ? state.samples[state.samples.length - 1][0] : -Infinity;
  for (const s of samples) {
    if (s[0] > newest) {
      state.samples.push(s);
      newest = s[0];
    }
  }
  if (state.samples.length === 0) return;
  const oldest = state.samples[state.samples.length - 1][0] - PLOT_SECONDS;
  let drop = 0;
  while (drop < state.samples.length && state.samples[drop][0] < oldest) drop++;
  if (drop > 0) state.samples.splice(0, drop);
  if (!state.plotsDirty) {
    state.plotsDirty = true;
    requestAnimationFrame(drawPlots);
  }
}

function niceCeiling(value) {
  if (!(value > 0)) return 1;
  const power = 10 ** Math.floor(Math.log10(value));
  for (const step of [1, 2, 2.5, 5, 10]) if (step * power >= value) return step * power;
  return 10 * power;
}

function formatNumber(value) {
  if (value === null || value === undefined) return '—';
  return String(Number(value.toPrecision(6)));
}

function drawPlot(canvas, column, color, label) {
  const context = canvas.getContext('2d');
  const { width, height } = canvas;
  const left = 44, top = 8, bottom = height - 18, right = width - 6;
  context.clearRect(0, 0, width, height);
  const samples = state.samples;
  const newest = samples.length ? samples[samples.length - 1][0] : 0;
  let highest = 0;
  for (const s of samples) if (s[column] > highest) highest = s[column];
  const ceiling = niceCeiling(highest * 1.15);
  const xOf = (t) => left + ((t - (newest - PLOT_SECONDS)) / PLOT_SECONDS) * (right - left);
  const yOf = (v) => bottom - (Math.min(v, ceiling) / ceiling) * (bottom - top);

  context.strokeStyle = '#343942';
  context.fillStyle = '#9aa1ab';
  context.font = '11px system-ui, sans-serif';
  context.lineWidth = 1;
  context.textAlign = 'right';
  context.textBaseline = 'middle';
  for (const v of [0, ceiling / 2, ceiling]) {
    context.beginPath();
    context.moveTo(left, yOf(v) + 0.5);
    context.lineTo(right, yOf(v) + 0.5);
    context.stroke();
    context.fillText(formatNumber(v), left - 4, yOf(v));
  }
  context.textBaseline = 'top';
  for (let s = 0; s <= PLOT_SECONDS; s += 10) {
    context.textAlign = s === 0 ? 'left' : s === PLOT_SECONDS ? 'right' : 'center';
    context.fillText(s === PLOT_SECONDS ? 'now' : `−${PLOT_SECONDS - s} s`, xOf(newest - PLOT_SECONDS + s), bottom + 4);
  }

  context.strokeStyle = color;
  context.lineWidth = 1.5;
  context.beginPath();
  let drawn = 0;
  for (const s of samples) {
    const x = xOf(s[0]), y = yOf(s[column]);
    if (drawn === 0) context.moveTo(x, y);
    else context.lineTo(x, y);
    drawn++;
  }
  if (drawn === 1) context.lineTo(right, yOf(samples[0][column]));
  context.stroke();
  canvas.dataset.points = String(drawn);
  $(label).textContent = samples.length ? `now ${formatNumber(samples[samples.length - 1][column])}` : '';
}

function drawPlots() {
  state.plotsDirty = false;
  drawPlot($('plot-blobs'), 1, '#ffb000', 'plot-blobs-now');
  drawPlot($('plot-time'), 2, '#4fb3ff', 'plot-time-now');
}

// ---- Status and blob table ----

function duration(seconds) {
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600), m = Math.floor((whole % 3600) / 60), s = whole % 60;
  return `${h}:${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}`;
}

function targets(list) { return list && list.length ? list.join(', ') : 'none'; }

const STATUS_ROWS = [
  ['Input', (s) => s.input],
  ['Frame size', (s) => `${s.width} × ${s.height}`],
  ['Frames per second', (s) => s.fps.toFixed(1)],
  ['Frames', (s) => String(s.frames)],
  ['Dropped frames', (s) => String(s.dropped)],
  ['TUIO targets', (s) => targets(s.tuioTargets)],
  ['OSC targets', (s) => targets(s.oscTargets)],
  ['Datagrams sent', (s) => String(s.datagramsSent)],
  ['Send errors', (s) => String(s.sendErrors)],
  ['Outlines dropped by Max Countours', (s) => String(s.outlinesDropped || 0)],
  ['Running', (s) => duration(s.runningSeconds)],
];

function showStatus(status) {
  const list = $('status');
  if (list.children.length === 0) {
    for (const [label] of STATUS_ROWS) {
      const term = document.createElement('dt');
      term.textContent = label;
      list.append(term, document.createElement('dd'));
    }
  }
  const values = list.querySelectorAll('dd');
  STATUS_ROWS.forEach(([, format], i) => { values[i].textContent = status ? format(status) : '—'; });
  // The badge stays while the latest frame lost outlines to the cap.
  const dropped = status ? Number(status.outlinesDropped || 0) : 0;
  const badge = $('outlines-dropped');
  badge.hidden = !(dropped > 0);
  badge.textContent = dropped > 0 ? `Max Countours: ${dropped} outline${dropped === 1 ? '' : 's'} dropped` : '';
}

// Rows come selected first, each part largest first; the host's verdict shows as the track and as
// dimmed rows for the blobs it leaves out.
function showFrame(frame) {
  $('blob-frame').textContent = String(frame.frame);
  $('blob-count').textContent = String(frame.blobs.length);
  $('blob-selected').textContent = String(frame.blobs.filter((b) => b.selected !== false).length);
  $('blob-more').textContent = frame.blobs.length > TABLE_ROWS ? ` (the first ${TABLE_ROWS} shown)` : '';
  const body = $('blob-table').tBodies[0];
  const rows = frame.blobs.slice(0, TABLE_ROWS).map((b) => {
    const row = document.createElement('tr');
    if (b.selected === false) row.className = 'unselected';
    const track = document.createElement('td');
    track.className = 'track';
    track.textContent = b.track ? String(b.track) : '';
    row.append(track);
    for (const v of [b.id, b.x, b.y, b.width, b.height, b.orientation, b.area]) {
      const cell = document.createElement('td');
      cell.textContent = formatNumber(v);
      row.append(cell);
    }
    return row;
  });
  body.replaceChildren(...rows);
  addSamples(frame.samples);
}

// ---- The stream ----

function setConnection(text, cls) {
  const badge = $('connection');
  badge.textContent = text;
  badge.className = `connection ${cls}`;
}

const HANDLERS = {
  history: (h) => { state.samples = []; addSamples(h.samples); },
  parameters: showParameters,
  status: showStatus,
  frame: showFrame,
  pictures: showPictures,
};

const stream = { controller: null, timer: null, retry: 3000 };

function retryLater(text) {
  setConnection(text, 'lost');
  clearTimeout(stream.timer);
  stream.timer = setTimeout(connect, stream.retry);
}

// Server-Sent Events from a fetch body: "field: value" lines, an event at each blank line.
async function readEvents(body) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = '', scanned = 0, name = 'message', data = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += decoder.decode(value, { stream: true });
    let end;
    while ((end = buffer.indexOf('\n', scanned)) >= 0) {
      const line = buffer.slice(0, end).replace(/\r$/, '');
      buffer = buffer.slice(end + 1);
      scanned = 0;
      if (line === '') {
        const handler = HANDLERS[name];
        if (handler && data.length) handler(JSON.parse(data.join('\n')));
        name = 'message';
        data = [];
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      const text = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'event') name = text;
      else if (field === 'data') data.push(text);
      else if (field === 'retry' && /^\d+$/.test(text)) stream.retry = Number(text);
    }
    scanned = buffer.length;
  }
}

async function connect() {
  clearTimeout(stream.timer);
  if (stream.controller) stream.controller.abort();
  const controller = new AbortController();
  stream.controller = controller;
  let answer;
  try {
    answer = await fetch(`/api/events?picture=${state.secondPicture}`, {
      headers: withSession({ Accept: 'text/event-stream' }),
      cache: 'no-store',
      credentials: 'omit',
      signal: controller.signal,
    });
  } catch (error) {
    if (!controller.signal.aborted) retryLater('no connection to the console (has the run ended?); retrying');
    return;
  }
  if (answer.status === 401) {
    showLogin(SESSION_UNKNOWN);
    return;
  }
  if (!answer.ok) {
    const reason = (await answer.text()).trim();
    retryLater(`no stream (${answer.status}${reason ? `: ${reason}` : ''}); retrying`);
    return;
  }
  $('login').hidden = true;
  setConnection('live', 'live');
  try {
    await readEvents(answer.body);
  } catch (error) {
    if (controller.signal.aborted) return;
  }
  if (!controller.signal.aborted) retryLater('the stream ended (has the run ended?); retrying');
}

// A login link's code is traded first; a spent one falls back on the session this browser kept.
async function start() {
  const code = takeLoginCode();
  if (code !== null) {
    const refused = await logIn({ code });
    if (refused && !auth.session) {
      showLogin(LINK_SPENT);
      return;
    }
  }
  connect();
}

$('view').addEventListener('change', () => { $('pictures').className = `pictures ${$('view').value}`; });
$('overlay').addEventListener('change', drawReturned);
$('label-count').addEventListener('input', drawReturned);
// The server sends only the second picture a stream asks for: a new choice is a new stream.
$('second-picture').addEventListener('change', () => {
  state.secondPicture = $('second-picture').value;
  connect();
});
showStatus(null);
start();
