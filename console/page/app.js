// The console page: one event stream brings pictures, blobs, status and parameters; parameter
// changes go back by POST. Nothing is loaded from anywhere but this console.
'use strict';

const PLOT_SECONDS = 30;
const TABLE_ROWS = 200;
const $ = (id) => document.getElementById(id);

const state = {
  parameters: [],
  samples: [],          // [t, blobs, pluginMs], t in the console's seconds
  returnedBitmap: null, // kept for redrawing the overlay when it is switched
  overlayBlobs: [],
  plotsDirty: false,
};

// The token served its purpose once the console set its cookie; keep it out of the address bar.
if (new URLSearchParams(location.search).has('token')) {
  history.replaceState(null, '', location.pathname + location.hash);
}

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
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(changes),
      credentials: 'same-origin',
    });
    if (answer.ok) {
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
  name.textContent = p.name;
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

  if (p.kind === 'switch') {
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'switch';
    box.addEventListener('change', () => requestChange(p.name, box.checked ? 1 : 0));
    controls.append(box, verdict);
  } else {
    if (p.kind === 'continuous') {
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

function showParameters(parameters) {
  const box = $('parameters');
  const names = parameters.map((p) => p.name).join('\n');
  if (box.dataset.names !== names) {
    box.replaceChildren(...parameters.map(buildControl));
    box.dataset.names = names;
  }
  state.parameters = parameters;
  for (const p of parameters) {
    const row = box.querySelector(`.param[data-name="${CSS.escape(p.name)}"]`);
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

function drawOverlay(context, width, height, blobs) {
  const scale = Math.max(1, width / 640);
  context.lineWidth = 2 * scale;
  context.font = `${Math.round(13 * scale)}px system-ui, sans-serif`;
  context.textBaseline = 'bottom';
  for (const [id, x, y, angle, major] of blobs) {
    const cx = x * width, cy = y * height;
    const dx = (Math.cos(angle) * major) / 2, dy = (Math.sin(angle) * major) / 2;
    context.strokeStyle = '#ffb000';
    context.beginPath();
    context.moveTo(cx - dx, cy - dy);
    context.lineTo(cx + dx, cy + dy);
    context.stroke();
    context.fillStyle = '#ff3b7f';
    context.beginPath();
    context.arc(cx, cy, 3 * scale, 0, 2 * Math.PI);
    context.fill();
    // The ID on a dark tag, readable on white blobs and black background alike.
    const label = String(id), lx = cx + 5 * scale, ly = cy - 4 * scale;
    const tagWidth = context.measureText(label).width + 6 * scale, tagHeight = 16 * scale;
    context.fillStyle = 'rgba(10, 12, 16, 0.8)';
    context.fillRect(lx - 3 * scale, ly - tagHeight + 2 * scale, tagWidth, tagHeight);
    context.fillStyle = '#7cc7ff';
    context.fillText(label, lx, ly);
  }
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
}

function drawInput(bitmap) {
  const canvas = $('input-picture');
  if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
  }
  canvas.getContext('2d').drawImage(bitmap, 0, 0);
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
      const [input, returned] = await Promise.all([decodeJpeg(message.input), decodeJpeg(message.returned)]);
      drawInput(input);
      input.close();
      if (state.returnedBitmap) state.returnedBitmap.close();
      state.returnedBitmap = returned;
      state.overlayBlobs = message.blobs;
      drawReturned();
      $('pictures').dataset.frame = String(message.frame);
      $('picture-frame').textContent = `frame ${message.frame}, ${message.width} × ${message.height}`;
    } catch (error) {
      $('picture-frame').textContent = `picture not shown: ${error.message}`;
    }
  }
  pictures.busy = false;
}

// ---- Plots ----

function addSamples(samples) {
  if (!samples || samples.length === 0) return;
  state.samples.push(...samples);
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
}

function showFrame(frame) {
  $('blob-frame').textContent = String(frame.frame);
  $('blob-count').textContent = String(frame.blobs.length);
  $('blob-more').textContent = frame.blobs.length > TABLE_ROWS ? ` (the first ${TABLE_ROWS} shown)` : '';
  const body = $('blob-table').tBodies[0];
  const rows = frame.blobs.slice(0, TABLE_ROWS).map((b) => {
    const row = document.createElement('tr');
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

function connect() {
  const events = new EventSource('/api/events');
  const on = (name, handler) => events.addEventListener(name, (e) => handler(JSON.parse(e.data)));
  events.onopen = () => setConnection('live', 'live');
  events.onerror = () => {
    if (events.readyState === EventSource.CLOSED) {
      setConnection('no stream: too many viewers, or the run ended; retrying', 'lost');
      setTimeout(connect, 3000);
    } else {
      setConnection('reconnecting…', 'lost');
    }
  };
  on('history', (h) => { state.samples = []; addSamples(h.samples); });
  on('parameters', showParameters);
  on('status', showStatus);
  on('frame', showFrame);
  on('pictures', showPictures);
}

$('view').addEventListener('change', () => { $('pictures').className = `pictures ${$('view').value}`; });
$('overlay').addEventListener('change', drawReturned);
showStatus(null);
connect();
