import { Button as HeroButton, type ButtonProps as HeroButtonProps } from '@heroui/react';
import { forwardRef } from 'react';
import { mergeClassNames } from '../../lib/utils';

export type ButtonVariant = 'default' | 'ghost' | 'outline' | 'destructive';
export type ButtonSize = 'sm' | 'md' | 'lg' | 'icon';

export interface ButtonProps extends Omit<HeroButtonProps, 'variant' | 'size' | 'color'> {
  variant?: ButtonVariant | string;
  size?: ButtonSize;
}

const LOOKS: Record<string, Pick<HeroButtonProps, 'color' | 'variant'>> = {
  default: { color: 'primary', variant: 'solid' },
  ghost: { variant: 'light' },
  outline: { variant: 'bordered' },
  destructive: { color: 'danger', variant: 'solid' },
};

/** The HeroUI button under the names the mail views use for its looks and sizes. */
export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button({ variant = 'default', size = 'md', className, ...rest }, ref) {
  const look = LOOKS[variant] ?? LOOKS.default;
  const icon = size === 'icon';
  return <HeroButton ref={ref} {...look} size={icon ? 'md' : size} isIconOnly={icon || rest.isIconOnly} className={mergeClassNames(className)} {...rest} />;
});
Button.displayName = 'Button';
