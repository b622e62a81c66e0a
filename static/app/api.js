// The JSON API client. Every mutating request carries the session's CSRF
// token in X-Tavrin-CSRF; every refusal becomes an ApiError with a sentence a
// person can act on, and is shown in the page's error banner.
import { boot } from './boot.js';
import { createStore } from './store.js';

export const CSRF_HEADER = 'X-Tavrin-CSRF';

// The error banner: the last failed request's message, or null.
export const lastError = createStore(null);

const ADMISSION_MESSAGES = {
  csrf_required:
    "Tavrin refused this change because the page's security token was missing or wrong. Reopen Tavrin's window and try again.",
  forbidden_origin: 'Tavrin refused this change because it did not come from its own dashboard.',
  ui_session_required: "This dashboard session has ended. Reopen Tavrin's window from its tray icon.",
  forbidden_host: 'Tavrin only answers on its own local address.',
};

// Refusals that some routes answer with a code and no sentence; the same
// code means the same thing on every route.
const CODE_MESSAGES = {
  benchmark_active: 'Another measurement is running. Wait for it to finish, then try again.',
  no_active_benchmark: 'No measurement is running, so there is nothing to cancel.',
  shutting_down: 'Tavrin is finishing current work before quitting.',
};

// A game an anti-cheat protects: the words of every page that refuses one.
export const ANTICHEAT_GAME = 'Tavrin never pauses or closes a game protected by an anti-cheat.';

// Refusal codes that carry a detail after a colon ("known_protected_title:EasyAntiCheat").
const PREFIX_MESSAGES = {
  known_protected_title: (product) => `${ANTICHEAT_GAME}${product ? ` ${product} protects this one.` : ''}`,
};

// The sentence for a refusal code, or the code itself.
export function codeText(code) {
  if (CODE_MESSAGES[code]) return CODE_MESSAGES[code];
  const m = typeof code === 'string' ? /^([a-z_]+):(.*)$/.exec(code) : null;
  if (m && PREFIX_MESSAGES[m[1]]) return PREFIX_MESSAGES[m[1]](m[2].trim());
  return code;
}

export class ApiError extends Error {
  constructor(status, body, message) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

function describe(status, body) {
  const error = body && typeof body.error === 'string' ? body.error : '';
  if (status === 403 && ADMISSION_MESSAGES[error]) return ADMISSION_MESSAGES[error];
  if (body && typeof body.message === 'string' && body.message) return body.message;
  // Some routes answer their refusal as a sentence under `error`.
  if (/\s/.test(error)) return error;
  if (CODE_MESSAGES[error]) return CODE_MESSAGES[error];
  // A refusal that names its reason without a sentence: the reason as given.
  if (body && typeof body.reason === 'string' && body.reason) return codeText(body.reason);
  if (error) return error;
  if (status === 0) return 'Tavrin did not answer. It may be closing or restarting.';
  return `Tavrin answered with an error (${status}).`;
}

// A refusal as an ApiError, shown in the error banner.
function refused(status, data, method, path) {
  const err = new ApiError(status, data, describe(status, data));
  lastError.set({ message: err.message, status, at: Date.now(), method, path });
  return err;
}

async function request(method, path, body) {
  const headers = { Accept: 'application/json' };
  const init = { method, headers, credentials: 'same-origin', cache: 'no-store' };
  if (method !== 'GET') {
    headers[CSRF_HEADER] = boot.csrfToken;
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw refused(0, null, method, path);
  }
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!res.ok) throw refused(res.status, data, method, path);
  // A change that now went through answers the banner of its own earlier
  // failure (a mode chosen again, a setting saved after a refusal): the
  // banner would otherwise go on telling of a state that is over.
  if (method !== 'GET') {
    const last = lastError.get();
    if (last && last.method === method && last.path === path) lastError.set(null);
  }
  return data;
}

export const getJson = (path) => request('GET', path);
export const postJson = (path, body) => request('POST', path, body);

// A GET whose answer is a file (a download): its bytes as a Blob, read as
// they arrive so that `onProgress(received, total)` can follow them (total
// null when the answer does not say its length). A refusal is an ApiError
// like any other, with the server's JSON answer.
export async function getFile(path, onProgress = () => {}) {
  let res;
  try {
    res = await fetch(path, { method: 'GET', credentials: 'same-origin', cache: 'no-store' });
  } catch {
    throw refused(0, null, 'GET', path);
  }
  if (!res.ok) {
    let data = null;
    try {
      data = await res.json();
    } catch {
      data = null;
    }
    throw refused(res.status, data, 'GET', path);
  }
  const length = Number(res.headers.get('Content-Length'));
  const total = Number.isFinite(length) && length > 0 ? length : null;
  const parts = [];
  let received = 0;
  onProgress(0, total);
  try {
    const reader = res.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      parts.push(value);
      received += value.length;
      onProgress(received, total);
    }
  } catch {
    throw refused(0, null, 'GET', path);
  }
  // An answer that ended before its announced length is not the file.
  if (total !== null && received < total) throw refused(0, null, 'GET', path);
  return new Blob(parts, { type: res.headers.get('Content-Type') || 'application/octet-stream' });
}
