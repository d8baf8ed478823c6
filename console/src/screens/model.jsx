// The directory model: the manifest's types drawn as a graph, and the manifest itself in the YAML
// editor with save; the server's validation errors are shown at their line.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { errorLine, isServerSyntaxError, readManifest, yamlSyntaxError } from '../manifest.js';
import { ErrorBox, Loading, useLoad } from '../ui.jsx';
import { ModelGraph } from './graph.jsx';
import { YamlEditor } from './editor.jsx';

export function ModelScreen({ client }) {
  const manifest = useLoad(() => client.getManifest(), [client]);
  const [draft, setDraft] = useState(null);
  const [save, setSave] = useState({ busy: false, error: null, saved: false });
  // Bumped whenever the editor is to show the stored text again.
  const [generation, setGeneration] = useState(0);
  const showStored = () => {
    setDraft(null);
    setGeneration((g) => g + 1);
  };

  const stored = manifest.data ?? '';
  useEffect(() => setGeneration((g) => g + 1), [stored]);
  const text = draft ?? stored;
  const parsed = useMemo(() => {
    try {
      return { model: readManifest(stored) };
    } catch (error) {
      return { error };
    }
  }, [stored]);

  const onSave = async () => {
    setSave({ busy: true, error: null, saved: false });
    try {
      await client.setManifest(text);
      showStored();
      manifest.reload();
      setSave({ busy: false, error: null, saved: true });
    } catch (error) {
      const syntax = isServerSyntaxError(error.message) ? yamlSyntaxError(text) : null;
      if (syntax) error.message = `the manifest is not valid YAML: ${syntax.message}`;
      error.line = syntax ? syntax.line : errorLine(error.message, text);
      setSave({ busy: false, error, saved: false });
    }
  };

  return (
    <div class="stack">
      <h1>Directory model</h1>
      {manifest.loading && manifest.data === undefined ? <Loading what="Loading the manifest" /> : null}
      <ErrorBox error={manifest.error} />
      <section aria-labelledby="graph-title">
        <h2 id="graph-title">Types, relations and permissions</h2>
        {parsed.error ? <ErrorBox error={parsed.error} /> : manifest.data !== undefined ? <ModelGraph model={parsed.model} /> : null}
      </section>
      <section aria-labelledby="manifest-title" class="stack">
        <h2 id="manifest-title">Manifest</h2>
        {manifest.data !== undefined || manifest.error ? (
          <YamlEditor value={text} generation={generation} onChange={setDraft} error={save.error} label="Manifest (YAML)" />
        ) : null}
        {save.error ? (
          <div class="error" role="alert" data-testid="manifest-error">
            {save.error.line ? `Line ${save.error.line}: ` : ''}
            {save.error.message}
            {save.error.code ? ` (${save.error.code})` : ''}
          </div>
        ) : null}
        {save.saved ? (
          <p role="status" class="notice">
            Manifest saved.
          </p>
        ) : null}
        <div class="row">
          <button class="primary" type="button" onClick={onSave} disabled={save.busy || draft === null}>
            {save.busy ? 'Saving…' : 'Save manifest'}
          </button>
          <button type="button" onClick={() => (showStored(), setSave({ busy: false, error: null, saved: false }))} disabled={draft === null}>
            Discard changes
          </button>
        </div>
      </section>
    </div>
  );
}
