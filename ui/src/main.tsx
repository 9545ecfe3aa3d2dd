import { render } from 'preact';
import { AppShell } from './shell/AppShell';
import { applyTheme, storedTheme } from './lib/prefs';
import { setPageLanguage, startLanguage } from './lib/i18n';
import './styles.css';

// Before the first paint: the stored theme and the start language.
applyTheme(storedTheme());
setPageLanguage(startLanguage());

const mount = document.getElementById('root');
if (mount) {
  render(<AppShell />, mount);
}
