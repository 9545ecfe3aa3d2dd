// The settings to paste by hand for one client, with the key put in on request.

import { useMemo, useState } from 'preact/hooks';
import { CodeBlock, CopyButton } from '../../controls/copy';
import { BusyLine, Notice } from '../../controls/marks';
import { CommandClient, errorText } from '../../lib/client';
import { useLanguage } from '../../lib/language';
import { useSession, useSignedOutGuard } from '../../shell/context';
import { KeyPicker, SlotPickers, useKeyModels, useSlots, useToolKey, useToolStatus } from './data';
import { DesktopGuide } from './extensions';
import { PLACEHOLDER_KEY, buildClientConfig, type Snippet } from './snippets';

export function ManualPanel({ tool }: { tool: string }) {
  const { t } = useLanguage();
  const { info } = useSession();
  const guard = useSignedOutGuard();
  const status = useToolStatus(tool);
  const [keyId, chooseKey] = useToolKey(tool, status?.key_prefix ?? null);
  const { models, loading, error: modelsError } = useKeyModels(keyId);
  const { values, setSlot } = useSlots(tool, models, status?.models ?? []);
  const [revealed, setRevealed] = useState<{ id: string; secret: string } | null>(null);
  const [revealing, setRevealing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const secret = revealed && revealed.id === keyId ? revealed.secret : null;

  const snippet: Snippet | null = useMemo(() => {
    try {
      return buildClientConfig(tool, {
        baseUrl: info.api_url,
        apiKey: secret,
        model: values.model ?? values.sonnet ?? null,
        slots: tool === 'claude-code' ? values : undefined,
      });
    } catch {
      return null;
    }
  }, [tool, info.api_url, secret, JSON.stringify(values)]);

  const reveal = () => {
    if (!keyId) return;
    setRevealing(true);
    setError(null);
    guard(() => CommandClient.keySecret(keyId))
      .then((answer) => setRevealed({ id: keyId, secret: String(answer) }))
      .catch((e) => setError(errorText(e)))
      .finally(() => setRevealing(false));
  };

  const baseUrl = snippet?.fields.find((f) => f.id === 'baseUrl')?.value ?? null;

  return (
    <div class="manual-panel stack">
      {tool === 'claude-desktop' && (
        <>
          <DesktopGuide address={baseUrl} />
          <h3>{t('connect.manual.values')}</h3>
        </>
      )}
      <KeyPicker keyId={keyId} onChoose={chooseKey} inUsePrefix={status?.key_prefix ?? null} />
      {models.length > 0 ? (
        <SlotPickers tool={tool} values={values} models={models} status={status} onChange={setSlot} />
      ) : loading ? (
        <BusyLine>{t('connect.loadingModels')}</BusyLine>
      ) : (
        modelsError !== null && <Notice tone="error">{modelsError}</Notice>
      )}
      <div class="row">
        {secret !== null ? (
          <button type="button" class="button small" onClick={() => setRevealed(null)}>
            {t('connect.manual.hideKey')}
          </button>
        ) : (
          <>
            <button type="button" class="button small" disabled={!keyId || revealing} aria-busy={revealing || undefined} onClick={reveal}>
              {t('connect.manual.showKey')}
            </button>
            <span class="muted small">{t('connect.manual.placeholder')}</span>
          </>
        )}
      </div>
      {error !== null && <Notice tone="error">{error}</Notice>}
      {snippet && <SnippetView snippet={snippet} />}
    </div>
  );
}

function SnippetView({ snippet }: { snippet: Snippet }) {
  const { t } = useLanguage();
  return (
    <div class="snippet stack">
      {snippet.fields.length > 0 && (
        <dl class="snippet-fields">
          {snippet.fields.map((field) => (
            <div key={field.id} class="snippet-field" data-field={field.id}>
              <dt>{t(`connect.fields.${field.id}`)}</dt>
              <dd class="mono selectable">{field.value}</dd>
              <dd>{!(field.id === 'apiKey' && field.value === PLACEHOLDER_KEY) && <CopyButton text={field.value} />}</dd>
            </div>
          ))}
        </dl>
      )}
      {snippet.files.map((file) => (
        <CodeBlock key={file.id} title={file.path ?? file.language} code={file.content} />
      ))}
    </div>
  );
}
