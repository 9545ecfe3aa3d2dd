// Copying to the clipboard: a button, and a block of code with one.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useLanguage } from '../lib/language';

/** Writes text to the clipboard and reads "Copied" for 2 s; a refused write changes nothing. */
export function CopyButton({ text, label, class: cls }: { text: string; label?: string; class?: string }) {
  const { t } = useLanguage();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () => {
    let writing: Promise<void>;
    try {
      writing = navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    writing.then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 2000);
      },
      () => undefined,
    );
  };
  return (
    <button type="button" class={cls ?? 'button small'} onClick={copy}>
      {copied ? t('common.copied') : (label ?? t('common.copy'))}
    </button>
  );
}

export function CodeBlock({ title, code }: { title: ComponentChildren; code: string }) {
  return (
    <div class="code-block">
      <div class="code-title">
        <span>{title}</span>
        <CopyButton text={code} />
      </div>
      <pre class="code">{code}</pre>
    </div>
  );
}
