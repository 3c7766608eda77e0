import '@testing-library/jest-dom/vitest';
import { configure } from '@testing-library/react';

// The machine is shared with other builds; give findBy/waitFor room before they fail.
configure({ asyncUtilTimeout: 5000 });
