// Colour tags: the keyword "$color:" followed by one of these values marks a message.
export interface ColorTag {
  name: string;
  value: string;
  swatch: string;
  row: string;
}

export const COLOR_TAGS: readonly ColorTag[] = [
  { name: 'Red', value: 'red', swatch: 'bg-red-500', row: 'bg-red-50 dark:bg-red-950/30' },
  { name: 'Orange', value: 'orange', swatch: 'bg-orange-500', row: 'bg-orange-50 dark:bg-orange-950/30' },
  { name: 'Yellow', value: 'yellow', swatch: 'bg-yellow-500', row: 'bg-yellow-50 dark:bg-yellow-950/30' },
  { name: 'Green', value: 'green', swatch: 'bg-green-500', row: 'bg-green-50 dark:bg-green-950/30' },
  { name: 'Blue', value: 'blue', swatch: 'bg-blue-500', row: 'bg-blue-50 dark:bg-blue-950/30' },
  { name: 'Purple', value: 'purple', swatch: 'bg-purple-500', row: 'bg-purple-50 dark:bg-purple-950/30' },
  { name: 'Pink', value: 'pink', swatch: 'bg-pink-500', row: 'bg-pink-50 dark:bg-pink-950/30' },
];

export const colorTagOf = (value: string | null | undefined) => COLOR_TAGS.find((c) => c.value === value);
