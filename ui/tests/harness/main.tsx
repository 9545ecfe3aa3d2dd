// Mounts the control named by the address's hash (#picker, #picker-multi, #toasts,
// #controls) in English. What a control reports goes to the <output> element.
// After the name, "?vi" shows it in Vietnamese and "?dark" (or "?vi&dark") in the dark theme.

import { render } from 'preact';
import { useState } from 'preact/hooks';
import { ChoiceDialog, ChoicePicker } from '../../src/controls/ChoicePicker';
import { CopyButton } from '../../src/controls/copy';
import { InfoTip } from '../../src/controls/reveal';
import { translator, type Language } from '../../src/lib/i18n';
import { applyTheme } from '../../src/lib/prefs';
import { LanguageContext } from '../../src/lib/language';
import type { ChoiceOption } from '../../src/lib/picker';
import { Toasts, showToast } from '../../src/shell/toasts';
import '../../src/styles.css';

const OPTIONS: ChoiceOption[] = [
  { value: 'vi', label: 'Tiếng Việt', group: 'Languages' },
  { value: 'en', label: 'English', group: 'Languages' },
  { value: 'road', label: 'Đường phố', detail: 'street', group: 'Places' },
  { value: 'gpt-5-mini', label: 'GPT-5 mini', sublabel: 'gpt-5-mini', logo: 'gpt-5-mini', tone: 'ok', group: 'Models' },
  { value: 'gpt-5', label: 'GPT-5', sublabel: 'gpt-5', logo: 'gpt-5', badge: 'new', group: 'Models' },
  { value: 'mini', label: 'Mini model', keywords: 'gpt', detail: '32K', group: 'Models' },
  { value: 'qwen3-coder', label: 'Qwen3 Coder', logo: 'qwen3-coder', group: 'Models' },
];

const MANY: ChoiceOption[] = Array.from({ length: 120 }, (_, i) => ({ value: `m${i}`, label: `Model ${i}` }));

function Picker() {
  const [value, setValue] = useState<string | null>('en');
  return (
    <>
      <ChoicePicker value={value} options={OPTIONS} onChange={setValue} title="Choose one" label="Thing" />
      <output>{value}</output>
    </>
  );
}

function PickerMulti() {
  const [picked, setPicked] = useState<string[]>(['m3']);
  const [open, setOpen] = useState(true);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Open
      </button>
      <ChoiceDialog open={open} onClose={() => setOpen(false)} options={MANY} title="Choose many" multiple={{ picked, onChange: setPicked, max: 100 }} />
      <output>{picked.join(',')}</output>
    </>
  );
}

function ToastButtons() {
  let n = 0;
  return (
    <>
      <button type="button" onClick={() => showToast({ text: `Toast ${(n += 1)}` })}>
        Plain
      </button>
      <button
        type="button"
        onClick={() =>
          showToast({
            text: 'Selling paused.',
            tone: 'success',
            action: { label: 'Undo', run: () => document.querySelector('output')?.append('undone') },
          })
        }
      >
        With action
      </button>
      <output />
      <Toasts />
    </>
  );
}

function Controls() {
  return (
    <>
      <p>
        Threshold <InfoTip label="What is this?">Alerts when the balance falls below it.</InfoTip>
      </p>
      <CopyButton text="copied text" />
      <button type="button">After</button>
    </>
  );
}

const VIEWS: Record<string, () => preact.JSX.Element> = { picker: Picker, 'picker-multi': PickerMulti, toasts: ToastButtons, controls: Controls };
const [viewName, flags = ''] = location.hash.slice(1).split('?');
const View = VIEWS[viewName] ?? Picker;
const language: Language = flags.split('&').includes('vi') ? 'vi' : 'en';
document.documentElement.lang = language;
applyTheme(flags.split('&').includes('dark') ? 'dark' : 'light');

render(
  <LanguageContext.Provider value={{ language, t: translator(language) }}>
    <main style={{ padding: '1rem' }}>
      <View />
    </main>
  </LanguageContext.Provider>,
  document.getElementById('root') as HTMLElement,
);
