import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import { translator, type Language, type Translate } from './i18n';

export interface LanguagePair {
  language: Language;
  t: Translate;
}

/** {language, t} as the views receive it; Vietnamese until the shell provides its own. */
export const LanguageContext = createContext<LanguagePair>({ language: 'vi', t: translator('vi') });

export function useLanguage(): LanguagePair {
  return useContext(LanguageContext);
}
