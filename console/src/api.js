// The console's link to ostreld: its configuration document, the API key the user gives, and the
// calls to the gateways named in the configuration's first entry.

const KEY_STORE = 'ostrel.apiKey';

// An error the server answered, with its coded error text made readable.
export class ApiError extends Error {
  constructor(status, message, code, body) {
    super(message);
    this.status = status;
    this.code = code;
    this.body = body;
  }
}

// Reads a failed response: the gateways answer {"code", "message", "details"} with the coded error's
// id in an error-info detail; the configuration routes answer plain text.
export async function errorFrom(resp) {
  const text = await resp.text();
  let message = text.trim() || `${resp.status} ${resp.statusText}`;
  let code = '';
  try {
    const body = JSON.parse(text);
    if (body && typeof body === 'object') {
      // Coded errors wrapped in their own kind repeat the prefix ("E20015 invalid argument: E20015 …").
      if (typeof body.message === 'string' && body.message) message = body.message.replace(/^(E\d+ [^:]+: )\1+/, '$1').trim();
      for (const d of Array.isArray(body.details) ? body.details : []) {
        if (d && typeof d.domain === 'string' && /^E\d+$/.test(d.domain)) code = d.domain;
        else if (d && typeof d.reason === 'string' && /^E\d+$/.test(d.reason)) code = d.reason;
      }
    }
  } catch {
    // not JSON: the text as it came
  }
  if (resp.status === 401 && !/key|auth/i.test(message)) message = `not authorized: ${message}`;
  return new ApiError(resp.status, message, code, text);
}

export function storedKey() {
  try {
    return sessionStorage.getItem(KEY_STORE) || '';
  } catch {
    return '';
  }
}

export function storeKey(key) {
  try {
    if (key) sessionStorage.setItem(KEY_STORE, key);
    else sessionStorage.removeItem(KEY_STORE);
  } catch {
    // storage disabled: the key lives as long as the page
  }
}

function basic(key) {
  return key ? { authorization: `Basic ${key}` } : {};
}

// Fetches "/api/v2/config" from the server that serves the console. Answers
// {needKey, config, authenticationType}; needKey is true when the server wants an API key and the
// caller has not proved one (its keys are then withheld).
export async function loadConfig(key) {
  const resp = await fetch('/api/v2/config', { headers: basic(key), cache: 'no-store' });
  if (!resp.ok) throw await errorFrom(resp);
  const doc = await resp.json();
  const config = (Array.isArray(doc.configs) && doc.configs[0]) || {};
  const apiKey = doc.authenticationType === 'apiKey';
  const needKey = apiKey && !(config.directoryApiKey || config.authorizerApiKey);
  return { needKey, config, authenticationType: doc.authenticationType };
}

function trimSlash(url) {
  return (url || '').replace(/\/+$/, '');
}

// The client for one loaded configuration.
export function makeClient(config) {
  const dirKey = config.directoryApiKey || '';
  const authzKey = config.authorizerApiKey || '';
  const bases = {
    reader: trimSlash(config.directoryReaderServiceUrl || config.directoryServiceUrl),
    writer: trimSlash(config.directoryWriterServiceUrl || config.directoryServiceUrl),
    model: trimSlash(config.directoryModelServiceUrl || config.directoryServiceUrl),
    authorizer: trimSlash(config.authorizerServiceUrl),
  };
  const keys = { reader: dirKey, writer: dirKey, model: dirKey, authorizer: authzKey };

  async function call(service, method, path, { body, query, headers = {}, raw = false } = {}) {
    const base = bases[service];
    if (!base) throw new ApiError(0, `this server has no ${service} service configured`, '', '');
    let url = base + path;
    if (query) {
      const q = new URLSearchParams();
      for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
      const s = q.toString();
      if (s) url += `?${s}`;
    }
    const init = { method, headers: { ...basic(keys[service]), ...headers }, cache: 'no-store' };
    if (body !== undefined) {
      init.body = typeof body === 'string' ? body : JSON.stringify(body);
      if (!init.headers['content-type']) init.headers['content-type'] = typeof body === 'string' ? 'text/plain' : 'application/json';
    }
    let resp;
    try {
      resp = await fetch(url, init);
    } catch (e) {
      throw new ApiError(0, `cannot reach ${base}: ${e.message}`, '', '');
    }
    if (!resp.ok) throw await errorFrom(resp);
    if (raw) return resp;
    const text = await resp.text();
    return text ? JSON.parse(text) : {};
  }

  return {
    bases,
    call,
    // The directory's manifest as YAML text ("" when none is stored).
    async getManifest() {
      const resp = await call('model', 'GET', '/api/v3/directory/manifest', { raw: true });
      return resp.text();
    },
    setManifest(text) {
      return call('model', 'POST', '/api/v3/directory/manifest', { body: text, headers: { 'content-type': 'application/yaml' } });
    },
    getObjects(type, size, token) {
      return call('reader', 'GET', '/api/v3/directory/objects', { query: { object_type: type, 'page.size': size, 'page.token': token } });
    },
    getObject(type, id) {
      return call('reader', 'GET', `/api/v3/directory/object/${encodeURIComponent(type)}/${encodeURIComponent(id)}`);
    },
    getRelations(query) {
      return call('reader', 'GET', '/api/v3/directory/relations', { query });
    },
    // With an entity tag the server writes only when the stored object still has it.
    setObject(object) {
      const headers = object.etag ? { 'if-match': object.etag } : {};
      return call('writer', 'POST', '/api/v3/directory/object', { body: { object }, headers });
    },
    deleteObject(type, id, etag) {
      return call('writer', 'DELETE', `/api/v3/directory/object/${encodeURIComponent(type)}/${encodeURIComponent(id)}`, {
        query: { with_relations: true },
        headers: etag ? { 'if-match': etag } : {},
      });
    },
    setRelation(relation) {
      return call('writer', 'POST', '/api/v3/directory/relation', { body: { relation } });
    },
    deleteRelation(r) {
      return call('writer', 'DELETE', '/api/v3/directory/relation', {
        query: {
          object_type: r.object_type,
          object_id: r.object_id,
          relation: r.relation,
          subject_type: r.subject_type,
          subject_id: r.subject_id,
          subject_relation: r.subject_relation,
        },
      });
    },
    check(req) {
      return call('reader', 'POST', '/api/v3/directory/check', { body: req });
    },
  };
}

export function pretty(v) {
  return JSON.stringify(v, null, 2);
}

// Parses JSON typed by the user, with the field's name in the error.
export function parseJSON(text, what) {
  if (!text.trim()) return undefined;
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new ApiError(0, `${what} is not valid JSON: ${e.message}`, '', '');
  }
}
