import { useTransition } from 'react';
import { Button, Dropdown, DropdownItem, DropdownMenu, DropdownTrigger, type ButtonProps } from '@heroui/react';
import { Languages } from 'lucide-react';
import { useLocale, useTranslations } from '../../../../web/src/shims/next-intl';
import { getPath, setPath, withLocale } from '../../../../web/src/shims/next-navigation';

export interface LanguageSwitcherProps {
  variant?: ButtonProps['variant'];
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
