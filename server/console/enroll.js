// The enroll page: a new user's (or a replaced enrolment's) authorization code, shown once.
import { call } from './api.js';
import { $, say } from './dom.js';

let pending = null; // a result made elsewhere (a row's "replace"), shown when the page opens

function handout(result) {
  const server = location.hostname;
  const port = result.registrationPort;
  return [
    `Your Kestro token for ${result.user}`,
    '',
    port ? `Server: ${server}, registration port ${port}` : `Server: ${server}`,
    port ? `  (in KestroConfiguration.ini, [OTPServer]: IP=${server} and Port=${port})` : null,
    `User name: ${result.user}`,
    `Authorization code: ${result.code}`,
    '',
    `Register with: kestro register --id ${result.user}`,
    'and type the code when it asks; then seal the token with: kestro set-pin',
    'The code works once.',
  ].filter((line) => line !== null).join('\n');
}

function show(result) {
  $('enroll-code').textContent = result.code;
  $('enroll-handout').value = handout(result);
  $('enroll-result-title').textContent = `Authorization code for ${result.user}`;
  $('enroll-result').hidden = false;
  // The code and the text, not the form above them, are what the operator needs now.
  $('enroll-result-title').focus({ preventScroll: true });
  $('enroll-result').scrollIntoView({ block: 'start' });
}

function forgetCode() {
  $('enroll-code').textContent = '';
  $('enroll-handout').value = '';
  $('enroll-result').hidden = true;
}

// Shows `result` on the enroll page, going there.
export function present(result) {
  pending = result;
  if (location.hash === '#/enroll') {
    enter();
  } else {
    location.hash = '#/enroll';
  }
}

async function copy(text, what) {
  try {
    await navigator.clipboard.writeText(text);
    say(`${what} copied.`);
  } catch {
    say(`The browser did not let the page copy: select the ${what.toLowerCase()} and copy it.`,
      'error');
  }
}

async function submit(event) {
  event.preventDefault();
  const user = $('enroll-user').value.trim();
  const label = $('enroll-label').value.trim();
  if (!user) {
    say('Give the user name.', 'error');
    return;
  }
  const body = { user };
  if (label) {
    body.label = label;
  }
  if ($('enroll-replace').checked) {
    body.replace = true;
  }
  forgetCode();
  try {
    const result = await call('POST', '/v1/users', body);
    $('enroll-form').reset();
    show(result);
    say(`${result.user} is enrolled.`);
  } catch (error) {
    if (error.status === 409) {
      say(`${user} is already enrolled: tick "Replace" to give them a new code.`, 'error');
    } else {
      say(`${user} is not enrolled: ${error.message}.`, 'error');
    }
  }
}

export function setup() {
  $('enroll-form').addEventListener('submit', submit);
  $('enroll-copy').addEventListener('click', () => copy($('enroll-code').textContent, 'Code'));
  $('enroll-copy-handout').addEventListener('click',
    () => copy($('enroll-handout').value, 'Text'));
}

export function enter() {
  if (pending) {
    show(pending);
    pending = null;
  }
}

export function leave() {
  pending = null;
  forgetCode();
}
