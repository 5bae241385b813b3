// The users page: search, a state filter, pages of 50 sorted by name, and each row's actions.
import { call, path, userPath } from './api.js';
import { $, confirmAction, ask, el, say, timeText } from './dom.js';
import { present } from './enroll.js';

const pageSize = 50;
let after = '';     // the cursor of the page shown: '' for the first
let next = null;    // the next page's, from the server
let loads = 0;      // a later load wins over an earlier one still under way
let typing = 0;

function cell(label, text, extra = {}) {
  return el('td', { 'data-label': label, text, ...extra });
}

function stateText(user) {
  if (user.state === 'locked' && user.lockedUntil) {
    return `locked until ${timeText(user.lockedUntil)}`;
  }
  return user.state;
}

function button(testid, text, user, handler, kind = '') {
  return el('button', {
    type: 'button',
    'data-testid': testid,
    class: kind,
    'aria-label': `${text} ${user.user}`,
    text,
    onclick: () => handler(user),
  });
}

function actions(user) {
  const buttons = el('div', { class: 'actions' });
  if (user.state === 'locked' || user.failures > 0) {
    buttons.append(button('action-unlock', 'Unlock', user, unlock));
  }
  if (user.registeredAt !== null && user.registeredAt !== undefined) {
    buttons.append(button('action-resync', 'Resync', user, resync));
  }
  if (user.disabled) {
    buttons.append(button('action-enable', 'Enable', user, setDisabled(false)));
  } else {
    buttons.append(button('action-disable', 'Disable', user, setDisabled(true)));
  }
  buttons.append(button('action-replace', 'Replace enrolment', user, replace));
  buttons.append(button('action-delete', 'Delete', user, remove, 'danger'));
  return el('td', { 'data-label': 'Actions' }, buttons);
}

function row(user) {
  return el('tr', { 'data-user': user.user, 'data-state': user.state },
    el('th', { scope: 'row', 'data-label': 'User', text: user.user }),
    cell('Label', user.label || ''),
    cell('State', stateText(user), { 'data-testid': 'user-state' }),
    cell('Enrolled', timeText(user.enrolledAt)),
    cell('Registered', timeText(user.registeredAt)),
    cell('Last verified', timeText(user.lastVerifiedAt), { 'data-testid': 'user-last-verified' }),
    cell('Failures', user.failures),
    cell('Drift', user.drift),
    actions(user));
}

export async function load(from = after) {
  const mine = ++loads;
  performance.mark('users-request');
  let page;
  try {
    page = await call('GET', path('/v1/users', {
      query: $('users-search').value.trim(),
      state: $('users-state').value,
      after: from,
      limit: pageSize,
    }));
  } catch (error) {
    if (mine === loads) {
      say(`The users cannot be listed: ${error.message}.`, 'error');
    }
    return;
  }
  if (mine !== loads) {
    return;
  }
  after = from;
  next = page.next;
  const body = $('users-table').tBodies[0];
  body.replaceChildren(...page.users.map(row));
  $('users-caption').textContent = page.users.length === 0 ? 'No user matches.' :
    `${page.users.length} ${page.users.length === 1 ? 'user' : 'users'} from ` +
    `${page.users[0].user}${next ? ', more follow' : ''}.`;
  $('users-next').disabled = !next;
  $('users-first').disabled = !from;
  // How long the page took from the request to its rows on screen: the frame that paints them
  // is under way once the next animation frame is called.
  requestAnimationFrame(() => {
    performance.mark('users-shown');
    performance.measure('users-page', 'users-request', 'users-shown');
  });
}

async function change(method, target, body, done) {
  try {
    const answer = await call(method, target, body);
    say(done(answer));
  } catch (error) {
    say(error.message, 'error');
  }
  await load();
}

function unlock(user) {
  change('POST', '/v1/unlock', { user: user.user }, (answer) =>
    answer.unlocked ? `${user.user} is unlocked.` : `${user.user}: ${answer.reason}.`);
}

function setDisabled(disabled) {
  return (user) => change('POST', userPath(user.user, disabled ? 'disable' : 'enable'), undefined,
    () => disabled ? `${user.user} is disabled: refused everywhere until enabled.` :
      `${user.user} is enabled.`);
}

async function resync(user) {
  const ok = await ask('resync-dialog', () => {
    $('resync-title').textContent = `Resynchronise ${user.user}'s token`;
    $('resync-first').value = '';
    $('resync-second').value = '';
  });
  const passcode1 = $('resync-first').value.trim();
  const passcode2 = $('resync-second').value.trim();
  $('resync-first').value = '';
  $('resync-second').value = '';
  if (!ok) {
    return;
  }
  if (!/^[0-9]{1,10}$/.test(passcode1) || !/^[0-9]{1,10}$/.test(passcode2)) {
    say('A passcode is 1 to 10 digits.', 'error');
    return;
  }
  change('POST', '/v1/resync', { user: user.user, passcode1, passcode2 }, (answer) =>
    answer.resynced ? `${user.user} is resynchronised (drift ${answer.drift}).` :
      `${user.user} is not resynchronised: ${answer.reason}.`);
}

async function remove(user) {
  const ok = await confirmAction(`Delete ${user.user}?`,
    'The user and their token\'s seed are removed, and the token stops working. ' +
    'To give them a token again, enroll them anew.', 'Delete');
  if (ok) {
    change('DELETE', userPath(user.user), undefined, () => `${user.user} is deleted.`);
  }
}

async function replace(user) {
  const ok = await confirmAction(`Replace ${user.user}'s enrolment?`,
    'A new authorization code is made; the token registered now stops working until the ' +
    'user registers again with the new code.', 'Replace');
  if (!ok) {
    return;
  }
  const body = { user: user.user, replace: true };
  if (user.label) {
    body.label = user.label;
  }
  try {
    present(await call('POST', '/v1/users', body));
  } catch (error) {
    say(`${user.user} is not re-enrolled: ${error.message}.`, 'error');
  }
}

export function setup() {
  $('users-filter').addEventListener('submit', (event) => {
    event.preventDefault();
    clearTimeout(typing);
    load('');
  });
  // Searching as one types, once the typing pauses.
  $('users-search').addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(() => load(''), 250);
  });
  $('users-state').addEventListener('change', () => load(''));
  $('users-next').addEventListener('click', () => next && load(next));
  $('users-first').addEventListener('click', () => load(''));
}

export function enter() {
  load(after);
}

export function leave() {
  clearTimeout(typing);
  loads++;
  // Nothing of the users stays in the page once it is left (or the operator signs out).
  $('users-table').tBodies[0].replaceChildren();
  $('users-caption').textContent = '';
}
