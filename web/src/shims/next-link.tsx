// Links: a path that begins with "/" moves the in-memory path; any other href is followed.
import type { AnchorHTMLAttributes, MouseEvent, Ref } from 'react';
import { setPath } from './next-navigation';

export interface LinkProps extends AnchorHTMLAttributes<HTMLAnchorElement> {
  href: string;
  ref?: Ref<HTMLAnchorElement>;
}

export default function Link({ href, onClick, ...rest }: LinkProps) {
  const click = (event: MouseEvent<HTMLAnchorElement>) => {
    onClick?.(event);
    if (event.defaultPrevented) return;
    if (href.startsWith('/')) {
      event.preventDefault();
      setPath(href);
    }
  };
  return <a href={href} onClick={click} {...rest} />;
}
