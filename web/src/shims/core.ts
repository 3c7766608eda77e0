// Bridge to the desktop shell's named commands; loaded on demand.

export interface ShellBridge {
  invoke: (command: string, args?: Record<string, unknown>, options?: unknown) => Promise<unknown>;
}

declare global {
  interface Window {
    __PAVO_SHELL__?: ShellBridge;
  }
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}, options?: unknown): Promise<T> {
  const shell = window.__PAVO_SHELL__;
  if (!shell) throw new Error('PAVO shell bridge is not available');
  return (await shell.invoke(command, args, options)) as T;
}
