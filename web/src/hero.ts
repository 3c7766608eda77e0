// HeroUI's Tailwind plug-in: its themes, colours and component styles.
import { heroui } from '@heroui/theme';

export default heroui();
