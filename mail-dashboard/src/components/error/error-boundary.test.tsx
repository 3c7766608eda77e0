import { cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState, type ComponentType } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ErrorBoundary, type ErrorFallbackProps } from './error-boundary';
import { ComposerErrorFallback, EmailListErrorFallback, EmailViewerErrorFallback, SidebarErrorFallback } from './error-fallbacks';

let failing = true;
function Region({ name }: { name: string }) {
  if (failing) throw new Error(`${name} broke`);
  return <p>{name} ok</p>;
}

/** A screen with a failing region next to a working counter. */
function ScreenWith({ fallback, onReset }: { fallback: ComponentType<ErrorFallbackProps>; onReset?: () => void }) {
  const [count, setCount] = useState(0);
  return (
    <div>
      <ErrorBoundary fallback={fallback} onReset={onReset}>
        <Region name="region" />
      </ErrorBoundary>
      <button type="button" onClick={() => setCount((c) => c + 1)}>
        clicked {count}
      </button>
    </div>
  );
}

let consoleError: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  failing = true;
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  consoleError.mockRestore();
});

describe('ErrorBoundary', () => {
  it.each<[string, ComponentType<ErrorFallbackProps>, string, string]>([
    ['sidebar', SidebarErrorFallback, '메일함을 불러올 수 없습니다', '새로고침'],
    ['list', EmailListErrorFallback, '이메일을 불러올 수 없습니다', '이메일 새로고침'],
    ['viewer', EmailViewerErrorFallback, '이메일을 표시할 수 없습니다', '다시 시도'],
    ['composer', ComposerErrorFallback, '편지쓰기를 불러올 수 없습니다', '재시도'],
  ])('the %s fallback keeps the rest of the screen usable and its button shows the region again', async (_name, fallback, text, button) => {
    const onReset = vi.fn();
    render(<ScreenWith fallback={fallback} onReset={onReset} />);
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    await userEvent.click(screen.getByRole('button', { name: /clicked 0/ }));
    expect(screen.getByRole('button', { name: /clicked 1/ })).toBeInTheDocument();
    failing = false;
    await userEvent.click(screen.getByRole('button', { name: button }));
    expect(onReset).toHaveBeenCalledTimes(1);
    expect(screen.getByText('region ok')).toBeInTheDocument();
  });

  it('writes the error through the logger, always, and tells onError', () => {
    const onError = vi.fn();
    render(
      <ErrorBoundary fallback={EmailListErrorFallback} onError={onError}>
        <Region name="list" />
      </ErrorBoundary>,
    );
    const line = consoleError.mock.calls.find((c: unknown[]) => c[0] === '[ERROR]');
    expect(line?.slice(1, 3)).toEqual(['[ErrorBoundary]', 'list broke']);
    expect(line?.[3]).toMatchObject({ error: expect.stringContaining('list broke'), componentStack: expect.any(String) });
    expect(onError.mock.calls[0][0]).toBeInstanceOf(Error);
  });
});
