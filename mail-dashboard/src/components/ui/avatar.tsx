import { Avatar as HeroAvatar } from '@heroui/react';

export interface AvatarProps {
  src?: string;
  name?: string;
  email?: string;
  size?: 'sm' | 'md' | 'lg';
  className?: string;
}

/** Initials for a person: two words give first and last initial, one word its first two letters. */
export function avatarInitials(name?: string | null, email?: string | null): string {
  const words = (name ?? '').trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return email ? email.charAt(0).toUpperCase() : '?';
  if (words.length >= 2) return (words[0].charAt(0) + words[words.length - 1].charAt(0)).toUpperCase();
  return words[0].slice(0, 2).toUpperCase();
}

export function Avatar({ src, name, email, size = 'md', className }: AvatarProps) {
  // The initials are centred by absolute placement, which leaves them half the avatar's width:
  // two Hangul syllables would wrap there without nowrap.
  return (
    <HeroAvatar
      src={src}
      name={name || email}
      size={size}
      className={className}
      classNames={{ name: 'whitespace-nowrap' }}
      getInitials={() => avatarInitials(name, email)}
      showFallback
    />
  );
}
