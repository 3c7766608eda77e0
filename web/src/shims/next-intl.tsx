// Translation layer: a provider with the locale and its catalogue, and translators by namespace.
import { createContext, useContext, useMemo, type ReactNode } from 'react';
import ko from '@mail-dashboard/locales/ko/common.json';
import en from '@mail-dashboard/locales/en/common.json';
import { translate, type Catalogue, type TranslationValues } from './translate';
import type { Locale } from './next-navigation';

export type { TranslationValues } from './translate';

export const catalogues: Record<Locale, Catalogue> = { ko, en };

interface TranslationContextValue {
  locale: string;
  messages: Catalogue;
}

const TranslationContext = createContext<TranslationContextValue>({ locale: 'ko', messages: ko });

export interface NextIntlClientProviderProps {
  locale?: string;
  messages?: Catalogue;
  children?: ReactNode;
}

export function NextIntlClientProvider({ locale = 'ko', messages = ko, children }: NextIntlClientProviderProps) {
  const value = useMemo(() => ({ locale, messages }), [locale, messages]);
  return <TranslationContext.Provider value={value}>{children}</TranslationContext.Provider>;
}

export interface Translator {
  (key: string, values?: TranslationValues): string;
  raw: (key: string, values?: TranslationValues) => string;
  rich: (key: string, values?: TranslationValues) => string;
}

export function createTranslator(messages: Catalogue, namespace?: string): Translator {
  const t = ((key: string, values?: TranslationValues) => translate(messages, namespace, key, values)) as Translator;
  t.raw = t;
  t.rich = t;
  return t;
}

export function useTranslations(namespace?: string): Translator {
  const { messages } = useContext(TranslationContext);
  return useMemo(() => createTranslator(messages, namespace), [messages, namespace]);
}

export function useLocale(): string {
  return useContext(TranslationContext).locale;
}
