// Building blocks shared by the settings tabs: sections, rows and their controls.
import type { ReactNode } from 'react';
import { mergeClassNames } from '../../lib/utils';

export interface SettingsSectionProps {
  title: string;
  description?: string;
  children?: ReactNode;
}

export function SettingsSection({ title, description, children }: SettingsSectionProps) {
  return (
    <section className="flex flex-col gap-1" aria-label={title}>
      <h3 className="text-base font-semibold text-foreground">{title}</h3>
      {description && <p className="text-sm text-muted-foreground">{description}</p>}
      <div className="mt-3 divide-y divide-border">{children}</div>
    </section>
  );
}

export interface SettingsRowProps {
  label: string;
  description?: string;
  children?: ReactNode;
}

export function SettingsRow({ label, description, children }: SettingsRowProps) {
  return (
    <div className="flex flex-wrap items-center justify-between gap-x-6 gap-y-2 py-4">
      <div className="min-w-[12rem] flex-1">
        <div className="text-sm font-medium text-foreground">{label}</div>
        {description && <div className="mt-0.5 text-xs text-muted-foreground">{description}</div>}
      </div>
      <div className="flex max-w-[60%] shrink-0 justify-end">{children}</div>
    </div>
  );
}

export interface SettingsToggleProps {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
}

export function SettingsToggle({ label, checked, onChange, disabled }: SettingsToggleProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={mergeClassNames(
        'relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors disabled:cursor-not-allowed disabled:opacity-50',
        checked ? 'bg-primary' : 'bg-muted-foreground/40',
      )}
    >
      <span className={mergeClassNames('inline-block h-5 w-5 rounded-full bg-background shadow transition-transform', checked ? 'translate-x-[1.375rem]' : 'translate-x-0.5')} />
    </button>
  );
}

export interface SettingsOption<T extends string> {
  value: T;
  label: string;
}

export interface SettingsButtonGroupProps<T extends string> {
  label: string;
  value: T;
  options: readonly SettingsOption<T>[];
  onChange: (value: T) => void;
}

export function SettingsButtonGroup<T extends string>({ label, value, options, onChange }: SettingsButtonGroupProps<T>) {
  return (
    <div role="group" aria-label={label} className="flex flex-wrap justify-end gap-1.5">
      {options.map((o) => {
        const chosen = o.value === value;
        return (
          <button
            key={o.value}
            type="button"
            aria-pressed={chosen}
            onClick={() => onChange(o.value)}
            className={mergeClassNames(
              'rounded-md border px-3 py-1 text-sm transition-colors',
              chosen ? 'border-primary bg-primary text-primary-foreground' : 'border-border bg-transparent text-foreground hover:bg-muted',
            )}
          >
            {o.label}
          </button>
        );
      })}
    </div>
  );
}

export interface SettingsSelectProps {
  label: string;
  value: string;
  options: readonly SettingsOption<string>[];
  onChange: (value: string) => void;
}

export function SettingsSelect({ label, value, options, onChange }: SettingsSelectProps) {
  return (
    <select
      aria-label={label}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      className="min-w-[10rem] rounded-md border border-border bg-background px-2.5 py-1.5 text-sm text-foreground"
    >
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}
