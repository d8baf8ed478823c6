// Objects and relations: browse the objects of a type page by page, search them, open one with its
// relations in and out (each paged), create, edit and delete (the server checks the entity tag on
// writes).
import { useEffect, useMemo, useState } from 'preact/hooks';
import { ApiError, parseJSON, pretty } from '../api.js';
import { readManifest } from '../manifest.js';
import { navigate } from '../router.js';
import { ErrorBox, Field, Link, Loading, useAction, useLoad } from '../ui.jsx';

const PAGE = 20;
// Relations in and out of one object, a page at a time.
const RELATION_PAGE = 50;
// Search reads at most this many objects of the type.
const SEARCH_PAGES = 10;
const SEARCH_PAGE_SIZE = 100;

const objectHref = (type, id) => `/ui/directory/objects/${encodeURIComponent(type)}/${encodeURIComponent(id)}`;

function useTypes(client) {
  return useLoad(async () => {
    const text = await client.getManifest();
    return readManifest(text).types;
  }, [client]);
}

export function ObjectsScreen({ client, segs }) {
  const [type, id] = segs;
  const types = useTypes(client);
  if (type && id !== undefined) return <ObjectView client={client} type={type} id={id} types={types.data || []} />;
  return (
    <div class="stack">
      <h1>Objects</h1>
      {types.loading ? <Loading what="Loading the object types" /> : null}
      <ErrorBox error={types.error} />
      {types.data ? (
        <div class="row">
          <Field label="Object type">
            <select
              name="objectType"
              value={type || ''}
              onChange={(e) => navigate(`/ui/directory/objects/${encodeURIComponent(e.currentTarget.value)}`)}
            >
              <option value="" disabled>
                Choose a type
              </option>
              {types.data.map((t) => (
                <option value={t.name}>{t.name}</option>
              ))}
            </select>
          </Field>
        </div>
      ) : null}
      {type ? <ObjectList key={type} client={client} type={type} /> : null}
    </div>
  );
}

function ObjectList({ client, type }) {
  const [tokens, setTokens] = useState(['']);
  const token = tokens[tokens.length - 1];
  const page = useLoad(() => client.getObjects(type, PAGE, token), [client, type, token]);
  const [query, setQuery] = useState('');
  const search = useAction(async (q) => {
    const needle = q.trim().toLowerCase();
    const found = [];
    let next = '';
    let pages = 0;
    do {
      const r = await client.getObjects(type, SEARCH_PAGE_SIZE, next);
      for (const o of r.results ?? []) {
        if (o.id.toLowerCase().includes(needle) || (o.display_name || '').toLowerCase().includes(needle)) found.push(o);
      }
      next = r.page?.next_token || '';
      pages++;
    } while (next && pages < SEARCH_PAGES);
    return { q, found, truncated: Boolean(next) };
  });
  const [creating, setCreating] = useState(false);

  const shown = search.result ? search.result.found : page.data?.results ?? [];
  const nextToken = page.data?.page?.next_token || '';

  // A type the directory cannot list (one the model does not define) has no list to show or search.
  if (page.error && !search.result) {
    return (
      <section class="stack" aria-labelledby="list-title">
        <h2 id="list-title">Objects of type {type}</h2>
        <ErrorBox error={page.error} />
      </section>
    );
  }

  return (
    <section class="stack" aria-labelledby="list-title">
      <h2 id="list-title">Objects of type {type}</h2>
      <form
        class="row"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          if (query.trim()) search.run(query);
        }}
      >
        <Field label="Search by id or display name">
          <input type="search" name="search" value={query} onInput={(e) => setQuery(e.currentTarget.value)} />
        </Field>
        <button type="submit" disabled={!query.trim() || search.busy}>
          Search
        </button>
        {search.result ? (
          <button type="button" onClick={() => (setQuery(''), search.reset())}>
            Clear search
          </button>
        ) : null}
        <button type="button" class="primary" onClick={() => setCreating(true)}>
          New {type}
        </button>
      </form>
      {creating ? (
        <ObjectForm
          client={client}
          initial={{ type, id: '', display_name: '', properties: {} }}
          isNew
          onDone={(o) => (o ? navigate(objectHref(o.type, o.id)) : setCreating(false))}
        />
      ) : null}
      {search.busy || (page.loading && !search.result) ? <Loading what={search.busy ? 'Searching' : 'Loading objects'} /> : null}
      <ErrorBox error={search.error || page.error} />
      {search.result ? (
        <p role="status">
          {search.result.found.length} found for “{search.result.q}”
          {search.result.truncated ? ` among the first ${SEARCH_PAGES * SEARCH_PAGE_SIZE} objects` : ''}.
        </p>
      ) : null}
      <table>
        <thead>
          <tr>
            <th scope="col">Id</th>
            <th scope="col">Display name</th>
            <th scope="col">Updated</th>
          </tr>
        </thead>
        <tbody>
          {shown.map((o) => (
            <tr>
              <td>
                <Link href={objectHref(o.type, o.id)}>{o.id}</Link>
              </td>
              <td>{o.display_name}</td>
              <td>{o.updated_at ? new Date(o.updated_at).toLocaleString() : ''}</td>
            </tr>
          ))}
          {!shown.length && !page.loading ? (
            <tr>
              <td colSpan={3} class="notice">
                No objects.
              </td>
            </tr>
          ) : null}
        </tbody>
      </table>
      {!search.result ? (
        <div class="row" aria-label="Pages">
          <button type="button" disabled={tokens.length < 2} onClick={() => setTokens(tokens.slice(0, -1))}>
            Previous page
          </button>
          <span class="notice">Page {tokens.length}</span>
          <button type="button" disabled={!nextToken} onClick={() => setTokens([...tokens, nextToken])}>
            Next page
          </button>
        </div>
      ) : null}
    </section>
  );
}

function ObjectForm({ client, initial, isNew, onDone }) {
  const [id, setId] = useState(initial.id);
  const [name, setName] = useState(initial.display_name || '');
  const [props, setProps] = useState(pretty(initial.properties || {}));
  const save = useAction(async () => {
    const properties = parseJSON(props, 'Properties') ?? {};
    const object = { type: initial.type, id: id.trim(), display_name: name, properties };
    if (!isNew) object.etag = initial.etag;
    const r = await client.setObject(object);
    return r.result || object;
  });
  return (
    <form
      class="card stack"
      aria-label={isNew ? 'New object' : 'Edit object'}
      onSubmit={async (e) => {
        e.preventDefault();
        const o = await save.run();
        if (o) onDone(o);
      }}
    >
      <div class="row">
        <Field label="Type">
          <input value={initial.type} disabled />
        </Field>
        <Field label="Id">
          <input name="objectId" value={id} required disabled={!isNew} onInput={(e) => setId(e.currentTarget.value)} />
        </Field>
        <Field label="Display name">
          <input name="displayName" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </Field>
      </div>
      <Field label="Properties (JSON)">
        <textarea class="code" name="properties" value={props} onInput={(e) => setProps(e.currentTarget.value)} />
      </Field>
      <ErrorBox error={save.error} />
      <div class="row">
        <button class="primary" type="submit" disabled={save.busy || !id.trim()}>
          {save.busy ? 'Saving…' : isNew ? 'Create' : 'Save'}
        </button>
        <button type="button" onClick={() => onDone(null)}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function RelationTable({ title, rows, side, onDelete, loading = false }) {
  return (
    <section aria-label={title}>
      <h3>{title}</h3>
      <table>
        <thead>
          <tr>
            <th scope="col">Object</th>
            <th scope="col">Relation</th>
            <th scope="col">Subject</th>
            <th scope="col">
              <span class="skip">Actions</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr>
              <td>{side === 'object' ? `${r.object_type}:${r.object_id}` : <Link href={objectHref(r.object_type, r.object_id)}>{`${r.object_type}:${r.object_id}`}</Link>}</td>
              <td>{r.relation}</td>
              <td>
                {side === 'subject' ? (
                  `${r.subject_type}:${r.subject_id}`
                ) : (
                  <Link href={objectHref(r.subject_type, r.subject_id)}>{`${r.subject_type}:${r.subject_id}`}</Link>
                )}
                {r.subject_relation ? `#${r.subject_relation}` : ''}
              </td>
              <td>
                <button type="button" class="danger" onClick={() => onDelete(r)} aria-label={`Delete relation ${r.relation} to ${r.subject_type}:${r.subject_id}`}>
                  Delete
                </button>
              </td>
            </tr>
          ))}
          {!rows.length && !loading ? (
            <tr>
              <td colSpan={4} class="notice">
                None.
              </td>
            </tr>
          ) : null}
        </tbody>
      </table>
    </section>
  );
}

// One side of an object's relations, paged as the objects list pages its rows: `filter` selects them
// (the parent gives each filter its own instance, which starts at the first page), `version` reloads
// the page shown after a change.
function RelationPages({ client, title, filter, side, version, onDelete }) {
  const [tokens, setTokens] = useState(['']);
  const token = tokens[tokens.length - 1];
  const page = useLoad(
    async () => ({ token, ...(await client.getRelations({ ...filter, 'page.size': RELATION_PAGE, 'page.token': token })) }),
    [client, token, version],
  );
  // The rows of the page asked for only: another page's stay out of sight while it loads.
  const current = page.data?.token === token ? page.data : undefined;
  const nextToken = current?.page?.next_token || '';
  return (
    <div class="stack">
      <ErrorBox error={page.error} />
      {page.loading && !current ? <Loading what="Loading the relations" /> : null}
      <RelationTable title={title} rows={current?.results ?? []} side={side} onDelete={onDelete} loading={!current} />
      {tokens.length > 1 || nextToken ? (
        <div class="row" role="group" aria-label={`Pages of ${title}`}>
          <button type="button" disabled={tokens.length < 2} onClick={() => setTokens(tokens.slice(0, -1))}>
            Previous page
          </button>
          <span class="notice">Page {tokens.length}</span>
          <button type="button" disabled={!nextToken || page.loading} onClick={() => setTokens([...tokens, nextToken])}>
            Next page
          </button>
        </div>
      ) : null}
    </div>
  );
}

function RelationForm({ client, type, id, types, onDone }) {
  const relations = useMemo(() => types.find((t) => t.name === type)?.relations ?? [], [types, type]);
  const [relation, setRelation] = useState(relations[0]?.name || '');
  const [subject, setSubject] = useState('');
  const save = useAction(async () => {
    const m = /^([^:#\s]+):([^#]+?)(?:#(.+))?$/.exec(subject.trim());
    if (!m) throw new Error('the subject is written type:id or type:id#relation');
    await client.setRelation({ object_type: type, object_id: id, relation, subject_type: m[1], subject_id: m[2], subject_relation: m[3] || '' });
    return true;
  });
  return (
    <form
      class="row"
      aria-label="Add a relation"
      onSubmit={async (e) => {
        e.preventDefault();
        if (await save.run()) {
          setSubject('');
          onDone();
        }
      }}
    >
      <Field label="Relation">
        <select name="relation" value={relation} onChange={(e) => setRelation(e.currentTarget.value)}>
          {relations.map((r) => (
            <option value={r.name}>{`${r.name} (${r.expr})`}</option>
          ))}
        </select>
      </Field>
      <Field label="Subject (type:id)">
        <input name="subject" value={subject} onInput={(e) => setSubject(e.currentTarget.value)} placeholder="user:alice" />
      </Field>
      <button type="submit" disabled={!relation || !subject.trim() || save.busy}>
        Add relation
      </button>
      <ErrorBox error={save.error} />
    </form>
  );
}

function ObjectView({ client, type, id, types }) {
  const obj = useLoad(async () => {
    const o = await client.getObject(type, id).catch((e) => {
      throw e.status === 404 ? new ApiError(0, `no object ${type}:${id}`, '', e.body) : e;
    });
    return { object: o.result };
  }, [client, type, id]);
  // Bumped by every change of a relation, so that both sides show the page they show anew.
  const [version, setVersion] = useState(0);
  const changed = () => setVersion((v) => v + 1);
  const [editing, setEditing] = useState(false);
  const act = useAction(async (fn) => fn());
  useEffect(() => setEditing(false), [type, id]);

  const remove = () =>
    act.run(async () => {
      if (!confirm(`Delete ${type}:${id} and its relations?`)) return;
      await client.deleteObject(type, id, obj.data.object.etag);
      navigate(`/ui/directory/objects/${encodeURIComponent(type)}`);
    });
  const removeRelation = (r) =>
    act.run(async () => {
      const subject = `${r.subject_type}:${r.subject_id}${r.subject_relation ? `#${r.subject_relation}` : ''}`;
      if (!confirm(`Delete the relation ${r.object_type}:${r.object_id}#${r.relation}@${subject}?`)) return;
      await client.deleteRelation(r);
      changed();
    });

  return (
    <div class="stack">
      <p>
        <Link href={`/ui/directory/objects/${encodeURIComponent(type)}`}>← Objects of type {type}</Link>
      </p>
      <h1>
        {type}:{id}
      </h1>
      {obj.loading && !obj.data ? <Loading what="Loading the object" /> : null}
      <ErrorBox error={obj.error} />
      <ErrorBox error={act.error} />
      {obj.data ? (
        <>
          {editing ? (
            <ObjectForm
              client={client}
              initial={obj.data.object}
              onDone={(o) => {
                setEditing(false);
                if (o) obj.reload();
              }}
            />
          ) : (
            <div class="card stack">
              <dl class="stack" style="margin:0">
                <div>
                  <dt class="notice">Display name</dt>
                  <dd style="margin:0">{obj.data.object.display_name || '—'}</dd>
                </div>
                <div>
                  <dt class="notice">Properties</dt>
                  <dd style="margin:0">
                    <pre class="json">{pretty(obj.data.object.properties || {})}</pre>
                  </dd>
                </div>
                <div>
                  <dt class="notice">Entity tag</dt>
                  <dd style="margin:0">
                    <code>{obj.data.object.etag}</code>
                  </dd>
                </div>
              </dl>
              <div class="row">
                <button type="button" onClick={() => setEditing(true)}>
                  Edit
                </button>
                <button type="button" class="danger" onClick={remove} disabled={act.busy}>
                  Delete object
                </button>
              </div>
            </div>
          )}
          <RelationPages
            key={`out ${type}:${id}`}
            client={client}
            title="Relations out (this object's subjects)"
            filter={{ object_type: type, object_id: id }}
            side="object"
            version={version}
            onDelete={removeRelation}
          />
          <RelationForm client={client} type={type} id={id} types={types} onDone={changed} />
          <RelationPages
            key={`in ${type}:${id}`}
            client={client}
            title="Relations in (where this object is the subject)"
            filter={{ subject_type: type, subject_id: id }}
            side="subject"
            version={version}
            onDelete={removeRelation}
          />
        </>
      ) : null}
    </div>
  );
}
