import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

function App() {
  return <main>PAVO Mail</main>;
}

const root = document.getElementById('pavo-mail-root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
