// The console's start: signing in and out, and the pages by the address's #/name.
import { call, forget, path, remember, token, whenRefused } from './api.js';
import { $, say } from './dom.js';
import * as audit from './audit.js';
import * as enroll from './enroll.js';
import * as overview from './overview.js';
import * as users from './users.js';

const pages = { overview, users, enroll, audit };
let current = null;

function show(name) {
  for (const section of document.querySelectorAll('.page')) {
    section.hidden = section.id !== `page-${name}`;
  }
  for (const link of document.querySelectorAll('#nav a')) {
    if (link.getAttribute('href') === `#/${name}`) {
      link.setAttribute('aria-current', 'page');
    } else {
      link.removeAttribute('aria-current');
    }
  }
}

function leave() {
  if (current) {
    pages[current].leave();
    current = null;
  }
}

function route() {
  if (!token()) {
    leave();
    $('nav').hidden = true;
    show('signin');
    $('login-token').focus();
    return;
  }
  $('nav').hidden = false;
  const wanted = location.hash.replace(/^#\/?/, '');
  const name = Object.hasOwn(pages, wanted) ? wanted : 'overview';
  if (current !== name) {
    leave();
    say('');
    current = name;
    show(name);
    // Keyboard and screen-reader users land at the top of the page they chose.
    document.querySelector(`#page-${name} h1`).focus();
  }
  pages[name].enter();
}

function signOut(message) {
  forget();
  leave();
  $('login-token').value = '';
  if (message) {
    say(message, 'error');
  } else {
    say('Signed out: the token is forgotten.');
  }
  route();
}

async function signIn(event) {
  event.preventDefault();
  const input = $('login-token');
  const value = input.value.trim();
  if (!value) {
    say('Give the API token.', 'error');
    return;
  }
  remember(value);
  try {
    // Any authenticated route tells whether the token is the server's.
    await call('GET', path('/v1/users', { limit: 1 }));
  } catch (error) {
    if (error.status !== 401) {
      forget();
      say(`Cannot sign in: ${error.message}.`, 'error');
    }
    return;
  }
  input.value = '';
  say('Signed in.');
  // The page asked for before signing in, else the overview; replacing the address fires no
  // hashchange, so the page is entered once.
  if (!Object.hasOwn(pages, location.hash.replace(/^#\/?/, ''))) {
    history.replaceState(null, '', '#/overview');
  }
  route();
}

whenRefused(() => signOut('The server refused the token: sign in again with the right one.'));
$('signin-form').addEventListener('submit', signIn);
$('sign-out').addEventListener('click', () => signOut());
window.addEventListener('hashchange', route);
for (const page of Object.values(pages)) {
  page.setup();
}
route();
