// The audit page: the server's records, newest first, filtered by user, outcome and time.
import { call, path } from './api.js';
import { $, el, fieldSeconds, say, timeText } from './dom.js';

// The words records use (the server's outcomes), offered as the filter's suggestions.
const outcomes = ['ok', 'wrong', 'replayed', 'locked', 'unknown-user', 'not-registered',
  'out-of-range', 'disabled', 'unlocked', 'enrolled', 'replaced', 'registered', 'repeated',
  'code-used', 'enabled', 'deleted', 'peer-limited', 'malformed', 'server-error'];
const pageSize = 100;
let older = null; // the cursor of the next, older page, from the server
let shown;        // the cursor of the page shown: undefined for the newest
let loads = 0;

// The record's further words (a PAM module's service, a drift), as name=value pairs.
function detailText(detail) {
  if (detail === null || detail === undefined) {
    return '';
  }
  if (typeof detail !== 'object') {
    return String(detail);
  }
  return Object.entries(detail)
    .map(([name, value]) => `${name}=${typeof value === 'object' ? JSON.stringify(value) : value}`)
    .join(' ');
}

function row(record) {
  return el('tr', { 'data-outcome': record.outcome, 'data-event': record.event },
    el('td', { 'data-label': 'Time', text: timeText(record.time) }),
    el('td', { 'data-label': 'Event', text: record.event }),
    el('td', { 'data-label': 'User', text: record.user || '' }),
    el('td', { 'data-label': 'Outcome', text: record.outcome }),
    el('td', { 'data-label': 'From', text: record.peer || '' }),
    el('td', { 'data-label': 'Detail', text: detailText(record.detail) }));
}

async function load(cursor) {
  const mine = ++loads;
  const query = {
    user: $('audit-user').value.trim(),
    outcome: $('audit-outcome').value.trim(),
    since: fieldSeconds($('audit-since')),
    before: fieldSeconds($('audit-before')),
    after: cursor,
    limit: pageSize,
  };
  let page;
  try {
    page = await call('GET', path('/v1/audit', query));
  } catch (error) {
    if (mine === loads) {
      say(`The audit records cannot be read: ${error.message}.`, 'error');
    }
    return;
  }
  if (mine !== loads) {
    return;
  }
  shown = cursor;
  older = page.next;
  const body = $('audit-table').tBodies[0];
  body.replaceChildren(...page.records.map(row));
  if (page.records.length === 0) {
    body.append(el('tr', {}, el('td', { colspan: 6, text: 'No record matches.' })));
  }
  $('audit-older').disabled = older === null || older === undefined;
  $('audit-newest').disabled = shown === undefined;
}

export function setup() {
  const list = $('audit-outcomes');
  list.replaceChildren(...outcomes.map((word) => el('option', { value: word })));
  $('audit-filter').addEventListener('submit', (event) => {
    event.preventDefault();
    load(undefined);
  });
  $('audit-older').addEventListener('click', () => load(older));
  $('audit-newest').addEventListener('click', () => load(undefined));
}

export function enter() {
  load(shown);
}

export function leave() {
  loads++;
  $('audit-table').tBodies[0].replaceChildren();
}
