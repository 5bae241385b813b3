// Building the page's elements. Every value from the server goes in through textContent or
// an attribute set here, never as markup.
export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) {
      continue;
    }
    if (name === 'text') {
      node.textContent = String(value);
    } else if (name === 'onclick') {
      node.addEventListener('click', value);
    } else {
      node.setAttribute(name, value === true ? '' : String(value));
    }
  }
  for (const child of children) {
    if (child !== null && child !== undefined) {
      node.append(child);
    }
  }
  return node;
}

export function $(id) {
  return document.getElementById(id);
}

function two(n) {
  return String(n).padStart(2, '0');
}

// A Unix time in seconds as the operator's local date and time; empty for none.
export function timeText(seconds) {
  if (seconds === null || seconds === undefined) {
    return '';
  }
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function clockText(seconds) {
  const d = new Date(seconds * 1000);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

// The value of a datetime-local field as Unix seconds; undefined when it is empty.
export function fieldSeconds(input) {
  if (!input.value) {
    return undefined;
  }
  const ms = new Date(input.value).getTime();
  return Number.isNaN(ms) ? undefined : Math.floor(ms / 1000);
}

let statusTimer = 0;
// Tells the operator what just happened, in the status line read out by screen readers.
export function say(text, kind = 'info') {
  const status = $('status');
  status.textContent = text;
  status.dataset.kind = kind;
  clearTimeout(statusTimer);
  if (kind === 'info') {
    statusTimer = setTimeout(() => {
      status.textContent = '';
    }, 8000);
  }
}

// The native dialog `id`, shown modally; resolves true when its form is submitted with "ok".
export function ask(id, prepare) {
  const dialog = $(id);
  prepare(dialog);
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.returnValue = '';
    dialog.showModal();
  });
}

export function confirmAction(title, text, button) {
  return ask('confirm-dialog', () => {
    $('confirm-title').textContent = title;
    $('confirm-text').textContent = text;
    document.querySelector('#confirm-dialog [data-testid=confirm]').textContent = button;
  });
}
