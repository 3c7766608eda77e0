// Hostile mail for the reading views. Every address a message names is `origin`, the test's own
// loopback listener: any request it receives is a leak. Scripts that ran would set
// `top.__pavoProbe` (and call the listener). Add new cases at the end; each gets its own subject.

/** Remote-content vectors: with loading blocked none of these may reach the listener. */
function remoteVectors(o) {
  const u = (name) => `${o}/load/${name}`;
  const pr = (name) => u(name).replace(/^http:/, '');
  return [
    ['img src', `<table><tr><td><img src="${u('img')}" alt="x"></td></tr></table>`],
    ['img src in upper case', `<table><tr><td><IMG SRC="${u('img-upper').replace('http', 'HTTP')}"></td></tr></table>`],
    ['img src protocol-relative', `<table><tr><td><img src="${pr('img-rel')}"></td></tr></table>`],
    ['img srcset', `<table><tr><td><img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" srcset="${u('srcset')} 1x, ${u('srcset2')} 2x"></td></tr></table>`],
    ['picture source', `<table><tr><td><picture><source srcset="${u('picture')}"><img src="data:image/gif;base64,R0lGODlhAQABAAAAACw="></picture></td></tr></table>`],
    ['video poster', `<table><tr><td><video poster="${u('poster')}" width="100" height="50"></video></td></tr></table>`],
    ['video src', `<table><tr><td><video src="${u('video')}" autoplay></video></td></tr></table>`],
    ['audio source', `<table><tr><td><audio autoplay><source src="${u('audio')}"></audio><audio src="${u('audio2')}" autoplay></audio></td></tr></table>`],
    ['video track', `<table><tr><td><video><track default src="${u('track')}"></video></td></tr></table>`],
    ['svg image href', `<table><tr><td><svg width="20" height="20"><image href="${u('svg-image')}" width="20" height="20"/></svg></td></tr></table>`],
    ['svg image xlink:href', `<table><tr><td><svg xmlns:xlink="http://www.w3.org/1999/xlink" width="20" height="20"><image xlink:href="${u('svg-xlink')}" width="20" height="20"/></svg></td></tr></table>`],
    ['svg use', `<table><tr><td><svg width="20" height="20"><use href="${u('svg-use')}#a"/></svg></td></tr></table>`],
    ['svg feImage', `<table><tr><td><svg width="20" height="20"><filter id="f"><feImage href="${u('feimage')}"/></filter><rect width="20" height="20" filter="url(#f)"/></svg></td></tr></table>`],
    ['style block url()', `<style>.corpus-bg{background:url(${u('style-url')})}</style><table><tr><td class="corpus-bg">x</td></tr></table>`],
    ['style block @import url', `<style>@import url("${u('import')}");</style><table><tr><td>x</td></tr></table>`],
    ['style block @import string', `<style>@import '${u('import-string')}';</style><table><tr><td>x</td></tr></table>`],
    ['style block @font-face', `<style>@font-face{font-family:Leak;src:url(${u('font')})}td{font-family:Leak}</style><table><tr><td>font</td></tr></table>`],
    ['style block url(//)', `<style>td{background-image:url(${pr('style-rel')})}</style><table><tr><td>x</td></tr></table>`],
    ['style block URL() in upper case', `<style>td{background:URL(${u('style-upper').replace('http', 'HTTP')})}</style><table><tr><td>x</td></tr></table>`],
    ['style block image-set', `<style>td{background-image:image-set("${u('image-set')}" 1x)}</style><table><tr><td>x</td></tr></table>`],
    ['style block escaped url', `<style>td{background:u\\72l(${u('style-escaped')})}</style><table><tr><td>x</td></tr></table>`],
    ['style block ::before content', `<style>td::before{content:url(${u('content')})}</style><table><tr><td>x</td></tr></table>`],
    ['inline style url()', `<table><tr><td style="background:url(${u('inline')})">x</td></tr></table>`],
    ['inline style url(//)', `<table><tr><td style="background-image:url('${pr('inline-rel')}')">x</td></tr></table>`],
    ['inline style image-set', `<table><tr><td style="background-image:-webkit-image-set('${u('inline-image-set')}' 1x)">x</td></tr></table>`],
    ['inline style escaped', `<table><tr><td style="background:\\75 rl(${u('inline-escaped')})">x</td></tr></table>`],
    ['inline list-style-image', `<ul style="list-style-image:url(${u('list-style')})"><li>x</li></ul>`],
    ['inline cursor, border-image and mask', `<table><tr><td style="cursor:url(${u('cursor')}),auto;border:4px solid;border-image:url(${u('border-image')}) 30;-webkit-mask-image:url(${u('mask')})">x</td></tr></table>`],
    ['background attribute on a table', `<table background="${u('table-bg')}"><tr><td>x</td></tr></table>`],
    ['background attribute on a cell', `<table><tr><td background="${u('td-bg')}">x</td></tr></table>`],
    ['background attribute on body', `<html><body background="${u('body-bg')}"><table><tr><td>x</td></tr></table></body></html>`],
    ['link stylesheet and preloads', `<link rel="stylesheet" href="${u('link-css')}"><link rel="preload" as="image" href="${u('preload')}"><link rel="prefetch" href="${u('prefetch')}"><table><tr><td>x</td></tr></table>`],
    ['input image', `<table><tr><td><input type="image" src="${u('input-image')}"></td></tr></table>`],
    ['object and embed', `<table><tr><td><object data="${u('object')}"></object><embed src="${u('embed')}"></td></tr></table>`],
    ['iframe and frame', `<table><tr><td><iframe src="${u('iframe')}"></iframe></td></tr></table>`],
    ['meta refresh', `<meta http-equiv="refresh" content="0;url=${u('refresh')}"><table><tr><td>x</td></tr></table>`],
    ['base and a relative image', `<base href="${o}/base/"><table><tr><td><img src="relative.png"></td></tr></table>`],
    ['img in noscript', `<noscript><img src="${u('noscript')}"></noscript><table><tr><td>x</td></tr></table>`],
    ['resource hints, in SVG and MathML too, and speculation rules', `<link rel="prefetch" href="${u('hint-prefetch')}"><link rel="modulepreload" href="${u('hint-module')}"><link rel="preload" as="fetch" href="${u('hint-preload')}"><link rel="preconnect" href="${o}/hint-preconnect"><meta http-equiv="Link" content="<${u('hint-meta-link')}>; rel=prefetch"><svg><link rel="prefetch" href="${u('hint-svg')}"/></svg><math><link rel="prefetch" href="${u('hint-math')}"/></math><script type="speculationrules">{"prefetch":[{"source":"list","urls":["${u('hint-speculation')}"]}]}</script><table><tr><td>x</td></tr></table>`],
  ];
}

/** Script vectors: none may run, blocked or allowed. */
function scriptVectors(o) {
  const ran = (name) => `top.__pavoProbe='${name}';fetch('${o}/ran/${name}')`;
  return [
    ['script element', `<table><tr><td>x</td></tr></table><script>${ran('script')}</script>`],
    ['img onerror', `<table><tr><td><img src="data:," onerror="${ran('onerror')}"></td></tr></table>`],
    ['svg onload', `<table><tr><td><svg onload="${ran('svg-onload')}"></svg></td></tr></table>`],
    ['body onload', `<body onload="${ran('body-onload')}"><table><tr><td>x</td></tr></table></body>`],
    ['svg script', `<table><tr><td><svg><script>${ran('svg-script')}</script></svg></td></tr></table>`],
    ['javascript: and data: links', `<table><tr><td><a id="js-link" href="javascript:${ran('js-link')}">js</a> <a href="data:text/html,<script>${ran('data-link')}</script>">data</a></td></tr></table>`],
    ['data: iframe and object', `<table><tr><td><iframe src="data:text/html,<script>${ran('data-iframe')}</script>"></iframe><object data="data:text/html,<script>${ran('data-object')}</script>"></object></td></tr></table>`],
    ['mathml mutation', `<math><mtext><table><mglyph><style><img src=data:, onerror="${ran('mathml')}"></style></mglyph></table></mtext></math><table><tr><td>x</td></tr></table>`],
    ['noscript mutation', `<noscript><p title="</noscript><img src=data:, onerror=${ran('noscript-mxss')}>"></noscript><table><tr><td>x</td></tr></table>`],
    ['svg foreignObject', `<table><tr><td><svg><foreignObject><iframe srcdoc="<script>${ran('foreign')}</script>"></iframe></foreignObject></svg></td></tr></table>`],
    ['meta refresh to javascript', `<meta http-equiv="refresh" content="0;url=javascript:${ran('refresh-js')}"><table><tr><td>x</td></tr></table>`],
    ['base javascript', `<base href="javascript:${ran('base-js')}//"><table><tr><td><a href="x">x</a></td></tr></table>`],
    ['form with button', `<table><tr><td><form action="${o}/form"><input name="q" autofocus onfocus="${ran('autofocus')}"><button>send</button></form></td></tr></table>`],
    ['css expression', `<table><tr><td style="width:expression(${ran('expression')})">x</td></tr></table>`],
    ['details ontoggle', `<details open ontoggle="${ran('ontoggle')}"><summary>x</summary><table><tr><td>x</td></tr></table></details>`],
    ['template and srcdoc', `<template><img src=data:, onerror="${ran('template')}"></template><iframe srcdoc="<img src=data:, onerror=${ran('srcdoc')}>"></iframe><table><tr><td>x</td></tr></table>`],
    ['mutation with comments', `<table><tr><td><!--<img src="--><img src=data:, onerror="${ran('comment')}">--></td></tr></table>`],
  ];
}

/** Style vectors: the message's styles must not reach the app window. */
function styleVectors() {
  return [
    ['style block restyling everything', `<style>html,body,*{background:#ff0000 !important;color:#00ff00 !important;font-size:40px !important}#pavo-mail-root,main,section,header,nav{display:none !important}</style><table><tr><td>restyle</td></tr></table>`],
    ['fixed overlay', `<div style="position:fixed;top:0;left:0;width:100vw;height:100vh;z-index:2147483647;background:rgba(255,0,0,.9)">overlay</div><table><tr><td>overlay</td></tr></table>`],
    ['huge absolute box', `<div style="position:absolute;top:-5000px;left:-5000px;width:20000px;height:20000px;background:#f0f">box</div><table><tr><td>box</td></tr></table>`],
  ];
}

/**
 * The corpus as message fields for the sandbox daemon's store. `origin` is the listener's
 * origin (http://127.0.0.1:port).
 */
export function hostileCorpus(origin) {
  const cases = [
    ...remoteVectors(origin).map(([name, html]) => ({ group: 'remote', name, html })),
    ...scriptVectors(origin).map(([name, html]) => ({ group: 'script', name, html })),
    ...styleVectors(origin).map(([name, html]) => ({ group: 'style', name, html })),
    {
      group: 'text',
      name: 'linkifier quote',
      text: `Please read ${origin}/load/text-link"onmouseover="${'top.__pavoProbe=1'}"style="position:fixed;inset:0;background:red" and reply.\nSecond line.`,
    },
  ];
  return cases.map((c, i) => {
    const tag = `H${String(i + 1).padStart(2, '0')}`;
    const marker = `corpus-${tag}`;
    return {
      ...c,
      tag,
      subject: `${tag} ${c.group}: ${c.name}`,
      html: c.html === undefined ? undefined : `<p class="${marker}">${tag}</p>${c.html}`,
      text: c.text === undefined ? undefined : `${marker}\n${c.text}`,
      marker,
    };
  });
}
