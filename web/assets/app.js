// The factory view: reads the views from the server and draws them. Every text is set
// as text (textContent), never as markup; the server has spelled out control and
// invisible characters already.
'use strict';

const T = {
  title: 6200, throughput: 6201, failures: 6202, alerts: 6203, firmware: 6204, stations: 6205, device: 6206,
  day: 6207, today: 6208, done: 6209, failed: 6210, gone: 6211, yield: 6212, hour: 6213, station: 6214,
  allStations: 6215, cause: 6216, failureCount: 6217, devices: 6218, mac: 6219, address: 6220, operation: 6221,
  time: 6222, outcome: 6223, twoUids: 6224, uidOnTwo: 6225, labelTwice: 6226, reported: 6227, noAlerts: 6228,
  belowVersion: 6229, firmwareHead: 6230, belowCount: 6231, version: 6232, state: 6233, running: 6234,
  silent: 6235, stopped: 6236, heard: 6237, started: 6238, doing: 6239, working: 6240, waiting: 6241,
  findHint: 6242, find: 6243, notFound: 6244, foundSeveral: 6245, history: 6246, sightings: 6247,
  firmwareBefore: 6248, firmwareAfter: 6249, uidFile: 6250, uidDigest: 6251, package: 6252, csv: 6253,
  live: 6254, unreadable: 6255, loading: 6256, more: 6257, nothing: 6258, uid: 6259, seen: 6260,
  byStation: 6265, perHour: 6266, yieldNote: 6267, newer: 6268, verdict: 6269, seenBy: 6270,
  csvTimes: 6261, causeSummary: 6271, total: 6272, show: 6273, lost: 6274,
};
const RESULTS = ['ok', 'failed', 'refused', 'cancelled', 'unknown'];
const RESULT_TEXTS = [5530, 5531, 5532, 5533, 5534];
const VIEWS = ['throughput', 'failures', 'alerts', 'firmware', 'stations', 'device'];

let texts = {};
let operations = {};
let lang = 'en';
let chart = null;
let current = {view: 'throughput', args: new URLSearchParams()};

function t(name, ...fill) {
  let text = texts[String(T[name])] || '';
  fill.forEach((value, i) => { text = text.split('{' + i + '}').join(String(value)); });
  return text;
}
function operationText(word) { return operations[word] || word; }
function resultText(word) {
  const i = RESULTS.indexOf(word);
  return i < 0 ? word : texts[String(RESULT_TEXTS[i])] || word;
}
function verdictText(word) {
  return {seen: t('seen'), done: t('done'), failed: t('failed'), gone: t('gone')}[word] || word;
}

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  Object.entries(props || {}).forEach(([key, value]) => {
    if (key === 'text') node.textContent = value;
    else if (key === 'class') node.className = value;
    else if (key === 'on') Object.entries(value).forEach(([ev, fn]) => node.addEventListener(ev, fn));
    else node.setAttribute(key, value);
  });
  children.flat().forEach((c) => { if (c !== null && c !== undefined) node.append(c); });
  return node;
}
function when(ms) { return ms > 0 ? new Date(ms).toLocaleString(lang) : ''; }
function percent(done, failed) { return done + failed > 0 ? (100 * done / (done + failed)).toFixed(1) + ' %' : ''; }

// A table: heads, and rows of cells; a cell is a text, or {text, class, node}.
function table(id, heads, rows) {
  return el('table', {id},
            el('thead', {}, el('tr', {}, heads.map((h) => el('th', {text: h})))),
            el('tbody', {}, rows.map((cells) => el('tr', Object.assign(cells.rowClass ? {class: cells.rowClass} : {},
                                                                  cells.rowKind ? {'data-kind': cells.rowKind} : {}),
                cells.map((c) => {
                  if (c !== null && typeof c === 'object') {
                    const td = el('td', c.class ? {class: c.class} : {});
                    if (c.node) td.append(c.node); else td.textContent = c.text;
                    return td;
                  }
                  return el('td', {text: c});
                })))));
}
function num(n) { return {text: String(n), class: 'n'}; }
function textCell(s) { return {text: s, class: 'text'}; }
function deviceLink(mac) {
  return {node: el('a', {href: '#device?mac=' + encodeURIComponent(mac), text: mac}), class: 'text'};
}
function csvLink(name, args) {
  return el('a', {class: 'csv', href: '/api/' + name + '.csv?' + args.toString(), download: '', text: t('csv'),
    title: t('csvTimes')});
}

async function get(path) {
  const reply = await fetch(path, {credentials: 'same-origin', cache: 'no-store'});
  const body = await reply.json();
  if (!reply.ok) throw new Error(body.error || String(reply.status));
  return body;
}

function showProblem(error) {
  const p = document.getElementById('problem');
  p.hidden = !error;
  p.textContent = error ? t('unreadable', error.message || error) : '';
}

// The day chosen (YYYY-MM-DD, local), today by default, as the range of the browser's
// own midnight to the next.
function dayOf(args) {
  const chosen = args.get('day');
  const now = new Date();
  const today = [now.getFullYear(), String(now.getMonth() + 1).padStart(2, '0'),
    String(now.getDate()).padStart(2, '0')].join('-');
  const day = /^\d{4}-\d{2}-\d{2}$/.test(chosen || '') ? chosen : today;
  const [y, m, d] = day.split('-').map(Number);
  return {day, from: new Date(y, m - 1, d).getTime(), to: new Date(y, m - 1, d + 1).getTime()};
}
function dayBar(view, args) {
  const range = dayOf(args);
  const input = el('input', {type: 'date', value: range.day, id: 'day',
    on: {change: (e) => go(view, {day: e.target.value})}});
  return [range, el('div', {class: 'bar'},
    el('label', {for: 'day', text: t('day')}), input,
    el('button', {text: t('today'), on: {click: () => go(view, {})}}),
    csvLink(view, new URLSearchParams({from: range.from, to: range.to})))];
}

const draw = {
  async throughput(args) {
    const [range, bar] = dayBar('throughput', args);
    const data = await get('/api/throughput?from=' + range.from + '&to=' + range.to);
    const hours = Math.round((range.to - range.from) / 3600000);
    const sum = Array.from({length: hours}, () => ({done: 0, failed: 0, gone: 0}));
    data.hours.forEach((h) => { ['done', 'failed', 'gone'].forEach((k) => { sum[h.hour][k] += h[k]; }); });
    const hourLabel = (h) => new Date(range.from + h * 3600000).toLocaleTimeString(lang, {hour: '2-digit', minute: '2-digit'});
    const canvas = el('canvas', {id: 'throughput-chart'});
    const totals = data.totals.map((s) => [textCell(s.station), num(s.done), num(s.failed), num(s.gone),
      num(percent(s.done, s.failed))]);
    const all = data.totals.reduce((a, s) => ({done: a.done + s.done, failed: a.failed + s.failed, gone: a.gone + s.gone}),
                                   {done: 0, failed: 0, gone: 0});
    if (data.totals.length > 1)
      totals.push([t('allStations'), num(all.done), num(all.failed), num(all.gone), num(percent(all.done, all.failed))]);
    const perHour = data.hours.slice().sort((a, b) => a.hour - b.hour || (a.station < b.station ? -1 : 1)).map((h) => [hourLabel(h.hour), textCell(h.station), num(h.done), num(h.failed),
      num(h.gone), num(percent(h.done, h.failed))]);
    render(bar, el('div', {class: 'chart'}, canvas),
           el('h2', {text: t('byStation')}),
           table('throughput-totals', [t('station'), t('done'), t('failed'), t('gone'), t('yield')], totals),
           el('p', {class: 'note', text: t('yieldNote')}),
           el('h2', {text: t('perHour')}),
           table('throughput-hours', [t('hour'), t('station'), t('done'), t('failed'), t('gone'), t('yield')], perHour),
           newer(data));
    if (window.Chart) {
      chart = new window.Chart(canvas, {
        data: {
          labels: sum.map((_, h) => hourLabel(h)),
          datasets: [
            {type: 'bar', label: t('done'), data: sum.map((s) => s.done), backgroundColor: '#3c9d5d', stack: 'd'},
            {type: 'bar', label: t('failed'), data: sum.map((s) => s.failed), backgroundColor: '#d0453a', stack: 'd'},
            {type: 'bar', label: t('gone'), data: sum.map((s) => s.gone), backgroundColor: '#9aa5b1', stack: 'd'},
            {type: 'line', label: t('yield'), yAxisID: 'yield', borderColor: '#1f3a5a', spanGaps: true,
              data: sum.map((s) => (s.done + s.failed ? 100 * s.done / (s.done + s.failed) : null))},
          ],
        },
        options: {
          animation: false, maintainAspectRatio: false,
          scales: {x: {stacked: true}, y: {stacked: true, beginAtZero: true, title: {display: true, text: t('devices')}},
            yield: {position: 'right', min: 0, max: 100, grid: {drawOnChartArea: false},
              title: {display: true, text: t('yield') + ' %'}}},
        },
      });
    }
  },

  async failures(args) {
    const [range, bar] = dayBar('failures', args);
    const data = await get('/api/failures?from=' + range.from + '&to=' + range.to);
    const open = args.get('cause');
    const groups = data.groups.map((g, i) => {
      const details = el('details', {id: 'cause-' + i, 'data-failures': g.failures, 'data-devices': g.devices},
        el('summary', {}, el('span', {class: 'text', text: g.cause}), ' \u2014 ',
           el('span', {class: 'failed', text: t('causeSummary', g.failures, g.devices)})),
        table(null, [t('mac'), t('address'), t('station'), t('operation'), t('outcome'), t('time')],
              g.list.map((d) => [deviceLink(d.mac), textCell(d.address), textCell(d.station),
                operationText(d.operation), resultText(d.outcome), when(d.time)])),
        g.devices > g.list.length ? el('p', {class: 'note', text: t('more', g.devices - g.list.length)}) : null);
      if (open === g.cause) details.open = true;
      return details;
    });
    render(bar, groups.length ? groups : el('p', {text: t('nothing')}), newer(data));
  },

  async alerts() {
    const data = await get('/api/alerts');
    const kinds = {'two-uids': t('twoUids'), 'uid-on-two-devices': t('uidOnTwo'), 'label-twice': t('labelTwice')};
    const rows = data.alerts.map((a) => {
      const subject = a.kind === 'two-uids' ? deviceLink(a.subject) : textCell(a.subject);
      const others = el('span');
      a.others.forEach((o, i) => {
        if (i) others.append(' ');
        if (a.kind === 'two-uids') others.append(el('span', {class: 'text', text: o}));
        else others.append(el('a', {href: '#device?mac=' + encodeURIComponent(o), text: o}));
      });
      return Object.assign([kinds[a.kind] + (a.reported ? ' (' + t('reported') + ')' : ''), subject,
        {node: others, class: 'text'}, when(a.time)], {rowKind: a.kind + (a.reported ? '-reported' : '')});
    });
    render(el('div', {class: 'bar'}, csvLink('alerts', new URLSearchParams())),
           rows.length ? table('alerts', [t('alerts'), t('uid') + ' / ' + t('mac'), t('devices') + ' / ' + t('uidFile'),
             t('time')], rows) : el('p', {text: t('noAlerts')}));
  },

  async firmware(args) {
    const below = args.get('below') || '';
    const input = el('input', {id: 'below', value: below, placeholder: 'V5.4.0'});
    const form = el('form', {class: 'bar', on: {submit: (e) => { e.preventDefault(); go('firmware', {below: input.value}); }}},
      el('label', {for: 'below', text: t('belowVersion')}), input, el('button', {type: 'submit', text: t('show')}),
      below ? csvLink('firmware', new URLSearchParams({below})) : null);
    if (!below) return render(form);
    const data = await get('/api/firmware?below=' + encodeURIComponent(below));
    render(form, el('p', {id: 'firmware-count', 'data-count': data.count, text: t('belowCount', data.count, data.below)}),
           table('firmware', [t('mac'), t('address'), t('firmwareHead'), t('seenBy'), t('time')],
                 data.devices.map((d) => [deviceLink(d.mac), textCell(d.address), textCell(d.firmware),
                   textCell(d.station), when(d.time)])),
           data.count > data.devices.length ? el('p', {class: 'note', text: t('more', data.count - data.devices.length)}) : null);
  },

  async stations() {
    const data = await get('/api/stations');
    const rows = data.stations.map((s) => [textCell(s.station), textCell(s.version),
      {node: el('span', {class: s.state, text: t(s.state)})}, when(s.time), when(s.started), num(s.done), num(s.failed),
      num(s.working), num(s.waiting), num(s.gone), textCell(s.activity)]);
    render(el('div', {class: 'bar'}, csvLink('stations', new URLSearchParams())),
           rows.length ? table('stations', [t('station'), t('version'), t('state'), t('heard'), t('started'), t('done'),
             t('failed'), t('working'), t('waiting'), t('gone'), t('doing')], rows) : el('p', {text: t('nothing')}));
  },

  async device(args) {
    const q = args.get('q') || '';
    const mac = args.get('mac') || '';
    const input = el('input', {id: 'find', value: q || mac, placeholder: t('findHint'), size: 36});
    const form = el('form', {class: 'bar', on: {submit: (e) => { e.preventDefault(); go('device', {q: input.value.trim()}); }}},
      input, el('button', {type: 'submit', text: t('find')}),
      mac ? csvLink('device', new URLSearchParams({mac})) : null);
    if (q && !mac) {
      const found = await get('/api/find?q=' + encodeURIComponent(q));
      if (found.macs.length === 1) return go('device', {mac: found.macs[0]}, true);
      return render(form, found.macs.length
        ? [el('p', {text: t('foundSeveral', q)}), el('ul', {}, found.macs.map((m) => el('li', {}, deviceLink(m).node)))]
        : el('p', {id: 'not-found', text: t('notFound', q)}));
    }
    if (!mac) return render(form);
    const data = await get('/api/device?mac=' + encodeURIComponent(mac));
    render(form, el('h2', {id: 'device-mac', class: 'text', text: data.mac}),
           el('h2', {text: t('sightings')}),
           data.sightings.length ? table('sightings', [t('time'), t('station'), t('address'), t('firmwareHead'), t('uid'),
             t('verdict'), t('cause')], data.sightings.map((s) => [when(s.time), textCell(s.station), textCell(s.address),
             textCell(s.firmware), textCell(s.uid), verdictText(s.verdict), textCell(s.cause)])) : el('p', {text: t('nothing')}),
           el('h2', {text: t('history')}),
           data.history.length ? table('history', [t('time'), t('station'), t('operation'), t('outcome'), t('cause'),
             t('address'), t('firmwareBefore'), t('firmwareAfter'), t('uidFile'), t('uidDigest'), t('package')],
           data.history.map((e) => Object.assign([when(e.time_ms), textCell(e.station), operationText(e.operation),
             resultText(e.outcome), textCell(e.cause), textCell(e.address), textCell(e.firmware_before),
             textCell(e.firmware_after), textCell(e.uid_file), textCell(e.uid_sha256), textCell(e.package)],
           e.outcome === 'failed' || e.outcome === 'refused' ? {rowClass: 'failed'} : {})))
             : el('p', {text: t('nothing')}),
           newer(data));
  },
};

function newer(data) { return data.newer > 0 ? el('p', {class: 'note', text: t('newer', data.newer)}) : null; }

function render(...nodes) {
  if (chart) { chart.destroy(); chart = null; }
  const view = document.getElementById('view');
  view.replaceChildren(...nodes.flat().filter((n) => n !== null && n !== undefined));
  view.dataset.ready = String(Date.now());
}

// The view and its arguments live in the address after "#", so a view can be bookmarked.
function parse() {
  const [name, query] = decodeURIComponent(location.hash.slice(1)).split('?');
  return {view: VIEWS.includes(name) ? name : 'throughput', args: new URLSearchParams(query || '')};
}
function go(view, args, replace) {
  const hash = '#' + view + (Object.keys(args).length ? '?' + new URLSearchParams(args).toString() : '');
  if (replace) history.replaceState(null, '', hash); else location.hash = hash;
  if (replace) show();
}

let showing = Promise.resolve();
function show() {
  current = parse();
  document.querySelectorAll('nav a').forEach((a) => a.classList.toggle('current', a.dataset.view === current.view));
  showing = showing.then(() => draw[current.view](current.args).then(() => showProblem(null), showProblem));
  return showing;
}

// A change in the ledger redraws the view shown, at most a few times a second.
let pending = null;
function changed() {
  if (pending) return;
  pending = setTimeout(() => { pending = null; show(); }, 250);
}

async function start() {
  const loaded = await get('/api/texts');
  texts = loaded.texts;
  operations = loaded.operations;
  lang = loaded.lang;
  document.documentElement.lang = lang;
  document.title = t('title') + ' \u2014 Sorbeck';
  document.getElementById('title').textContent = t('title');
  document.getElementById('tabs').replaceChildren(...VIEWS.map((v) =>
    el('a', {href: '#' + v, 'data-view': v, text: t(v)})));
  window.addEventListener('hashchange', show);
  const live = document.getElementById('live');
  const events = new EventSource('/api/events');
  events.addEventListener('open', () => { live.className = 'on'; live.textContent = t('live'); });
  events.addEventListener('error', () => { live.className = 'off'; live.textContent = t('lost'); });
  events.addEventListener('changed', changed);
  // A station falls silent without any record saying so.
  setInterval(() => { if (current.view === 'stations') changed(); }, 10000);
  show();
}

start().catch(showProblem);
