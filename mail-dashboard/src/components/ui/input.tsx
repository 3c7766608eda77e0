import { Input as HeroInput, type InputProps } from '@heroui/react';
import { forwardRef } from 'react';
import { mergeClassNames } from '../../lib/utils';

export type { InputProps };

/** The HeroUI input with the mail views' look; the caller's properties win. */
export const Input = forwardRef<HTMLInputElement, InputProps>(function Input({ className, classNames, ...rest }, ref) {
  return (
    <HeroInput
      ref={ref}
      variant="bordered"
      radius="sm"
      labelPlacement="outside"
      classNames={{
        inputWrapper: mergeClassNames('bg-background border-input data-[hover=true]:bg-background/90', className),
        input: 'text-small',
        ...classNames,
      }}
      {...rest}
    />
  );
});
Input.displayName = 'Input';
