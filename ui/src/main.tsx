import { render } from 'preact';
import { Root } from './app/Root';
import { applyTheme, storedTheme } from './lib/prefs';
import { setPageLanguage, startLanguage } from './lib/i18n';
import './styles.css';

applyTheme(storedTheme());
setPageLanguage(startLanguage());

const mount = document.getElementById('root');
if (mount) {
  render(<Root />, mount);
}
