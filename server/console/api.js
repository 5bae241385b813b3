// The operator API as the console calls it: the token from sessionStorage as the bearer
// header, JSON both ways. The token is never put in a URL, so it is in no log and no history.
const tokenKey = 'kestro-console-token';

export function token() {
  return sessionStorage.getItem(tokenKey);
}

export function remember(value) {
  sessionStorage.setItem(tokenKey, value);
}

export function forget() {
  sessionStorage.removeItem(tokenKey);
}

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// Called when the server refuses the token: the app signs out.
let onRefused = () => {};
export function whenRefused(handler) {
  onRefused = handler;
}

// `query` is an object of parameters; empty ones are left out.
export function path(base, query = {}) {
  const params = new URLSearchParams();
  for (const [name, value] of Object.entries(query)) {
    if (value !== undefined && value !== null && value !== '') {
      params.set(name, String(value));
    }
  }
  const text = params.toString();
  return text ? `${base}?${text}` : base;
}

export function userPath(user, action = '') {
  return `/v1/users/${encodeURIComponent(user)}${action ? '/' + action : ''}`;
}

export async function call(method, target, body) {
  const headers = { Accept: 'application/json', Authorization: `Bearer ${token() || ''}` };
  const init = { method, headers, cache: 'no-store', credentials: 'omit', redirect: 'error' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(target, init);
  } catch {
    throw new ApiError(0, 'the server cannot be reached');
  }
  let data = null;
  try {
    data = await response.json();
  } catch {
    data = null;
  }
  if (!response.ok) {
    const message = data && typeof data.error === 'string' ? data.error : response.statusText;
    if (response.status === 401) {
      onRefused();
    }
    throw new ApiError(response.status, message);
  }
  return data;
}
