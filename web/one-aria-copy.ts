// Vite plug-in: one copy of react-aria's hooks in the bundle. The HeroUI components import the
// accessibility layer's separate packages (@react-aria/interactions, @react-aria/utils, ...), but a
// few of those packages (toggle, ssr, the newer selection and label) are now thin re-exports of the
// combined `react-aria` / `react-stately` packages, whose private modules hold a second copy of
// the same hooks (usePress, useFocusVisible, mergeProps, ...). That copy costs bytes and splits
// global state such as the pointer/keyboard modality between components. This plug-in sends an
// import of such a private module to the separate package's file of the same name, but only when
// that file exports every name the private module exports.
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import type { Plugin } from 'vite';

/** The names a built module exports (`export { a as b, c }`). */
function exportedNames(file: string): Set<string> {
  const names = new Set<string>();
  for (const match of readFileSync(file, 'utf8').matchAll(/export\s*\{([^}]*)\}/g)) {
    for (const part of match[1].split(',')) {
      const name = part.trim().split(/\s+as\s+/).pop();
      if (name) names.add(name);
    }
  }
  return names;
}

/** Whether a package is one of the thin re-exports of the combined packages. */
function reExports(packageDir: string): boolean {
  const manifest = JSON.parse(readFileSync(path.join(packageDir, 'package.json'), 'utf8')) as { dependencies?: Record<string, string> };
  return Boolean(manifest.dependencies?.['react-aria'] || manifest.dependencies?.['react-stately']);
}

export function oneAriaCopy(nodeModules: string): Plugin {
  const combined: [string, string][] = [
    [path.join(nodeModules, 'react-aria', 'dist', 'private') + path.sep, '@react-aria'],
    [path.join(nodeModules, 'react-stately', 'dist', 'private') + path.sep, '@react-stately'],
  ];
  const answers = new Map<string, string | null>();

  /** The separate package's file that can stand in for a private module, if any. */
  function standIn(file: string): string | null {
    const known = answers.get(file);
    if (known !== undefined) return known;
    let answer: string | null = null;
    for (const [prefix, scope] of combined) {
      if (!file.startsWith(prefix)) continue;
      const [area, ...rest] = file.slice(prefix.length).split(path.sep);
      const packageDir = path.join(nodeModules, scope, area);
      const candidate = path.join(packageDir, 'dist', rest[rest.length - 1]);
      if (existsSync(candidate) && !reExports(packageDir)) {
        const have = exportedNames(candidate);
        if ([...exportedNames(file)].every((name) => have.has(name))) answer = candidate;
      }
    }
    answers.set(file, answer);
    return answer;
  }

  return {
    name: 'one-aria-copy',
    enforce: 'pre',
    async resolveId(source, importer, options) {
      if (!importer || !/[\\/]node_modules[\\/](@react-|react-aria|react-stately)/.test(importer)) return null;
      const resolved = await this.resolve(source, importer, { ...options, skipSelf: true });
      return resolved ? standIn(resolved.id.split('?')[0]) : null;
    },
  };
}
