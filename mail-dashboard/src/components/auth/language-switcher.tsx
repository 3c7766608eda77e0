import { useTransition } from 'react';
import { Button, Dropdown, DropdownItem, DropdownMenu, DropdownTrigger, type ButtonProps } from '@heroui/react';
import { Languages } from 'lucide-react';
import { useLocale, useTranslations } from '../../../../web/src/shims/next-intl';
import { getPath, setPath, withLocale } from '../../../../web/src/shims/next-navigation';

export interface LanguageSwitcherProps {
  variant?: ButtonProps['variant'];
}

/**
 * The menu is named by its own label. The menu trigger also points the menu's aria-labelledby at
 * the button, which would name the menu after the button instead; React leaves the attribute
 * alone after this, as its value never changes.
 */
function nameMenuByItsLabel(base: HTMLElement | null) {
  const menu = base?.matches('[role="menu"]') ? base : base?.querySelector('[role="menu"]');
  menu?.removeAttribute('aria-labelledby');
}

export function LanguageSwitcher({ variant = 'flat' }: LanguageSwitcherProps) {
  const t = useTranslations('language');
  const locale = useLocale();
  const [isPending, startTransition] = useTransition();
  const choose = (key: string) => {
    startTransition(() => setPath(withLocale(getPath(), key)));
  };
  return (
    <Dropdown>
      <DropdownTrigger>
        <Button isIconOnly variant={variant} aria-label={t('title')} isDisabled={isPending}>
          <Languages className="h-5 w-5" aria-hidden />
        </Button>
      </DropdownTrigger>
      <DropdownMenu
        ref={nameMenuByItsLabel}
        aria-label="Language Actions"
        selectionMode="single"
        selectedKeys={new Set([locale])}
        disallowEmptySelection
        onAction={(key) => choose(String(key))}
      >
        <DropdownItem key="ko">{t('korean')}</DropdownItem>
        <DropdownItem key="en">{t('english')}</DropdownItem>
      </DropdownMenu>
    </Dropdown>
  );
}
