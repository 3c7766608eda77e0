import { enableShadowDOM } from '@react-stately/flags';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { PavoMailRoot } from './app-root';
import './main.css';

// The accessibility layer must know about shadow roots before anything renders.
enableShadowDOM();

const element = document.getElementById('pavo-mail-root');
if (element) {
  createRoot(element).render(
    <StrictMode>
      <PavoMailRoot />
    </StrictMode>,
  );
}
