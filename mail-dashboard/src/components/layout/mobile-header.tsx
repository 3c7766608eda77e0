import { ArrowLeft, Menu, Plus, Search, X } from 'lucide-react';
import { mergeClassNames } from '../../lib/utils';
import { useUIStore } from '../../stores/ui-store';
import { Button } from '../ui/button';

export interface MobileHeaderProps {
  title: string;
  forceVisible?: boolean;
  showBack?: boolean;
  onBack?: () => void;
  onCompose?: () => void;
  onSearch?: () => void;
  className?: string;
}

const BAR = 'flex h-14 shrink-0 items-center gap-2 border-b border-border bg-background px-2';

export function MobileHeader({ title, forceVisible = false, showBack = false, onBack, onCompose, onSearch, className }: MobileHeaderProps) {
  const sidebarOpen = useUIStore((s) => s.sidebarOpen);
  const toggleSidebar = useUIStore((s) => s.toggleSidebar);
  const goBack = useUIStore((s) => s.goBack);
  const left = () => {
    if (showBack && onBack) onBack();
    else if (showBack) goBack();
    else toggleSidebar();
  };
  return (
    <header className={mergeClassNames(BAR, !forceVisible && 'md:hidden', className)}>
      <Button variant="ghost" size="icon" className="h-10 w-10 min-w-10" aria-label={showBack ? 'Go back' : 'Toggle menu'} onPress={left}>
        {showBack ? <ArrowLeft className="h-5 w-5" aria-hidden /> : sidebarOpen ? <X className="h-5 w-5" aria-hidden /> : <Menu className="h-5 w-5" aria-hidden />}
      </Button>
      <h1 className="min-w-0 flex-1 truncate text-base font-semibold">{title}</h1>
      {onSearch && (
        <Button variant="ghost" size="icon" className="h-10 w-10 min-w-10" aria-label="Search" onPress={onSearch}>
          <Search className="h-5 w-5" aria-hidden />
        </Button>
      )}
      {onCompose && (
        <Button variant="ghost" size="icon" className="h-10 w-10 min-w-10 text-primary" aria-label="Compose" onPress={onCompose}>
          <Plus className="h-5 w-5" aria-hidden />
        </Button>
      )}
    </header>
  );
}

export interface ViewerMobileHeaderProps {
  subject?: string;
  forceVisible?: boolean;
  onBack: () => void;
  className?: string;
}

export function ViewerMobileHeader({ subject, forceVisible = false, onBack, className }: ViewerMobileHeaderProps) {
  return (
    <header className={mergeClassNames(BAR, !forceVisible && 'md:hidden', className)}>
      <Button variant="ghost" size="icon" className="h-10 w-10 min-w-10" aria-label="Go back" onPress={onBack}>
        <ArrowLeft className="h-5 w-5" aria-hidden />
      </Button>
      <h1 className="min-w-0 flex-1 truncate text-center text-base font-semibold">{subject || '(No Subject)'}</h1>
      <div className="h-10 w-10 shrink-0" aria-hidden />
    </header>
  );
}
