// The overview: verifications per minute by outcome over the last hour (Chart.js, served by
// the server from Debian's libjs-chart.js), and the counts of users by state.
import { call, path } from './api.js';
import { $, clockText, el, say } from './dom.js';

const colours = {
  ok: '#2e7d32', wrong: '#c62828', replayed: '#6a1b9a', locked: '#ef6c00',
  'unknown-user': '#546e7a', 'not-registered': '#0277bd', 'out-of-range': '#f9a825',
  disabled: '#424242',
};
let chart = null;
let chartLoad = null;
let timer = 0;

// Chart.js as a classic script of this origin; null when the server cannot serve it.
function loadChart() {
  if (!chartLoad) {
    chartLoad = new Promise((resolve) => {
      const script = el('script', { src: 'vendor/chart.js' });
      script.addEventListener('load', () => resolve(window.Chart || null));
      script.addEventListener('error', () => resolve(null));
      document.head.append(script);
    });
  }
  return chartLoad;
}

function outcomesIn(series) {
  const words = new Set();
  for (const point of series) {
    for (const name of Object.keys(point)) {
      if (name !== 'time') {
        words.add(name);
      }
    }
  }
  // The verify outcomes in the server's order, any other after them.
  const known = Object.keys(colours);
  return [...words].sort((a, b) => {
    const ia = known.indexOf(a) < 0 ? known.length : known.indexOf(a);
    const ib = known.indexOf(b) < 0 ? known.length : known.indexOf(b);
    return ia - ib || a.localeCompare(b);
  });
}

function totals(stats, words) {
  const body = $('overview-totals').tBodies[0];
  const rows = words.map((word) => {
    const sum = stats.series.reduce((n, point) => n + (point[word] || 0), 0);
    return el('tr', { 'data-outcome': word },
      el('th', { scope: 'row', text: word }), el('td', { text: sum }));
  });
  const registered = (stats.registrations || []).reduce((n, point) => n + point.count, 0);
  rows.push(el('tr', { 'data-outcome': 'registrations' },
    el('th', { scope: 'row', text: 'registrations' }), el('td', { text: registered })));
  body.replaceChildren(...rows);
}

async function draw(stats, words) {
  const Chart = await loadChart();
  const canvas = $('overview-chart');
  if (!Chart) {
    canvas.hidden = true;
    $('chart-note').textContent = 'The chart is off: the server cannot serve Chart.js ' +
      '(/console/vendor/chart.js). Install libjs-chart.js on the server and restart it; the ' +
      'table below counts the same verifications.';
    return;
  }
  const labels = stats.series.map((point) => clockText(point.time));
  const datasets = words.map((word) => ({
    label: word,
    data: stats.series.map((point) => point[word] || 0),
    backgroundColor: colours[word] || '#78909c',
  }));
  if (chart) {
    chart.data.labels = labels;
    chart.data.datasets = datasets;
    chart.update('none');
    return;
  }
  chart = new Chart(canvas, {
    type: 'bar',
    data: { labels, datasets },
    options: {
      animation: false,
      maintainAspectRatio: false,
      scales: {
        x: { stacked: true, ticks: { maxTicksLimit: 12 } },
        y: { stacked: true, beginAtZero: true, ticks: { precision: 0 } },
      },
      plugins: { legend: { position: 'bottom' } },
    },
  });
}

async function load() {
  const now = Math.floor(Date.now() / 1000);
  let stats;
  try {
    stats = await call('GET', path('/v1/stats', { since: now - 3600, step: 60 }));
  } catch (error) {
    say(`The statistics cannot be read: ${error.message}.`, 'error');
    return;
  }
  const users = stats.users || {};
  $('count-total').textContent = users.total ?? '–';
  $('count-registered').textContent = users.registered ?? '–';
  $('count-locked').textContent = users.locked ?? '–';
  $('count-disabled').textContent = users.disabled ?? '–';
  stats.series = stats.series || [];
  const words = outcomesIn(stats.series);
  totals(stats, words);
  await draw(stats, words);
}

export function setup() {
  $('overview-refresh').addEventListener('click', load);
}

export function enter() {
  clearInterval(timer);
  // A minute's bar fills as it goes.
  timer = setInterval(load, 30000);
  load();
}

export function leave() {
  clearInterval(timer);
  // Nothing of the server's stays in the page once it is left (or the operator signs out).
  for (const id of ['count-total', 'count-registered', 'count-locked', 'count-disabled']) {
    $(id).textContent = '–';
  }
  $('overview-totals').tBodies[0].replaceChildren();
  if (chart) {
    chart.data.labels = [];
    chart.data.datasets = [];
    chart.update('none');
  }
}
