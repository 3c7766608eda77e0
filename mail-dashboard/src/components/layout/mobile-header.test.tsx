import { cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useUIStore } from '../../stores/ui-store';
import { MobileHeader, ViewerMobileHeader } from './mobile-header';

beforeEach(() => useUIStore.setState({ isMobile: true, sidebarOpen: false, activeView: 'viewer' }));
afterEach(cleanup);

describe('MobileHeader', () => {
  it('toggles the sidebar from the menu button, its icon following the state', async () => {
    render(<MobileHeader title="받은편지함" />);
    expect(screen.getByRole('banner')).toHaveClass('md:hidden');
    const toggle = screen.getByRole('button', { name: 'Toggle menu' });
    const icon = () => Array.from(toggle.querySelectorAll('svg')).map((svg) => svg.getAttribute('class')?.match(/lucide-(menu|x)\b/)?.[1]);
    expect(icon()).toEqual(['menu']);
    await userEvent.click(toggle);
    expect(useUIStore.getState().sidebarOpen).toBe(true);
    expect(icon()).toEqual(['x']);
    await userEvent.click(toggle);
    expect(useUIStore.getState().sidebarOpen).toBe(false);
    expect(icon()).toEqual(['menu']);
    expect(screen.getByRole('heading', { name: '받은편지함' })).toBeInTheDocument();
  });

  it('goes back through the given action, else the UI store', async () => {
    const onBack = vi.fn();
    const { rerender } = render(<MobileHeader title="x" showBack onBack={onBack} forceVisible />);
    expect(screen.getByRole('banner')).not.toHaveClass('md:hidden');
    await userEvent.click(screen.getByRole('button', { name: 'Go back' }));
    expect(onBack).toHaveBeenCalledTimes(1);
    rerender(<MobileHeader title="x" showBack />);
    await userEvent.click(screen.getByRole('button', { name: 'Go back' }));
    expect(useUIStore.getState().activeView).toBe('list');
  });

  it('shows search and compose only when given', async () => {
    const onCompose = vi.fn();
    render(<MobileHeader title="x" onCompose={onCompose} />);
    expect(screen.queryByRole('button', { name: 'Search' })).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Compose' }));
    expect(onCompose).toHaveBeenCalledTimes(1);
  });
});

it('ViewerMobileHeader shows the subject or "(No Subject)" and goes back', async () => {
  const onBack = vi.fn();
  render(<ViewerMobileHeader subject="" onBack={onBack} />);
  expect(screen.getByRole('heading', { name: '(No Subject)' })).toBeInTheDocument();
  await userEvent.click(screen.getByRole('button', { name: 'Go back' }));
  expect(onBack).toHaveBeenCalledTimes(1);
});
