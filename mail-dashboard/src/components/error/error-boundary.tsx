import { Component, type ComponentType, type ErrorInfo, type ReactNode } from 'react';
import { useTranslations, type Translator } from '../../../../web/src/shims/next-intl';
import { debug } from '../../lib/debug';

export interface ErrorFallbackProps {
  error: Error;
  resetError: () => void;
  t: Translator;
}

export interface ErrorBoundaryProps {
  children?: ReactNode;
  fallback: ComponentType<ErrorFallbackProps>;
  onError?: (error: Error, info: ErrorInfo) => void;
  onReset?: () => void;
}

interface State {
  error: Error | null;
}

function TranslatedFallback({ fallback: Fallback, error, resetError }: { fallback: ComponentType<ErrorFallbackProps>; error: Error; resetError: () => void }) {
  const t = useTranslations('errors');
  return <Fallback error={error} resetError={resetError} t={t} />;
}

/** Keeps a failing region of the screen from taking the rest down: shows its fallback instead. */
export class ErrorBoundary extends Component<ErrorBoundaryProps, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    debug.error('[ErrorBoundary]', error.message, { error: error.stack, componentStack: info.componentStack });
    this.props.onError?.(error, info);
  }

  resetError = (): void => {
    this.props.onReset?.();
    this.setState({ error: null });
  };

  render(): ReactNode {
    if (this.state.error) return <TranslatedFallback fallback={this.props.fallback} error={this.state.error} resetError={this.resetError} />;
    return this.props.children;
  }
}
