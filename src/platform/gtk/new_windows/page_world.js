// In the page's own world, as window.open is the page's: a request for a
// window without a size, for `_blank` or a name no context has, of a web
// address, is made for `_top`. A proxy, so that the function keeps its name
// and length. Sized requests, existing contexts, an empty address (a blank
// window) and other schemes go to the engine unchanged. form.submit() fires
// no submit event for the other world to see, so it is aimed here too, and
// so are the links and forms of the shadow roots the page's scripts make:
// the other world cannot reach a closed one.
//
// What runs here the page can change, and then fails for itself: all it ever
// does is ask for `_top`, which the page may do on its own.
const apply = Reflect.apply, Address = URL, text = String;
const open = window.open;
const sizes = new Set(['width', 'height', 'innerwidth', 'innerheight']);
const separator = c => ' \t\n\f\r=,'.includes(c);
// Whether the features name a size, read as the engine tokenizes them.
const sized = features => {
  const s = features.toLowerCase();
  let i = 0;
  while (i < s.length) {
    let name = '', value = '';
    while (i < s.length && separator(s[i])) i++;
    while (i < s.length && !separator(s[i])) name += s[i++];
    while (i < s.length && ' \t\n\f\r='.includes(s[i])) i++;
    while (i < s.length && !separator(s[i])) value += s[i++];
    if (sizes.has(name) && parseInt(value, 10) > 0) return true;
  }
  return false;
};
const replace = (owner, name, value) =>
  Object.defineProperty(owner, name, {value, writable: true, enumerable: true, configurable: true});

if (typeof open === 'function') {
  replace(window, 'open', new Proxy(open, {
    apply(engine, self, args) {
      try {
        const target = args[1] === undefined || text(args[1]) === '' ? '_blank' : text(args[1]);
        const features = args[2] === undefined ? '' : text(args[2]);
        const url = args[0] === undefined ? '' : text(args[0]);
        if (url !== '' && !sized(features)) {
          const address = new Address(url, document.baseURI);
          if ((address.protocol === 'http:' || address.protocol === 'https:') && fresh(engine, self, target))
            return apply(engine, self, [address.href, '_top', features]);
        }
      } catch (e) {}
      return apply(engine, self, args);
    },
  }));

  const Form = HTMLFormElement.prototype, submit = Form.submit;
  const attribute = Reflect.getOwnPropertyDescriptor(Form, 'action').get;
  const get = Element.prototype.getAttribute, has = Element.prototype.hasAttribute;
  const set = Element.prototype.setAttribute, remove = Element.prototype.removeAttribute;
  const query = Document.prototype.querySelector;
  const owner = Reflect.getOwnPropertyDescriptor(Node.prototype, 'ownerDocument').get;
  replace(Form, 'submit', new Proxy(submit, {
    apply(engine, form, args) {
      let own;
      try {
        const base = apply(query, apply(owner, form, []), ['base[target]']);
        const name = apply(has, form, ['target']) ? apply(get, form, ['target'])
                                                  : base ? apply(get, base, ['target']) : '';
        const address = new Address(apply(attribute, form, []));
        if ((address.protocol === 'http:' || address.protocol === 'https:') && name !== '' &&
            fresh(open, window, name)) {
          own = apply(get, form, ['target']);
          apply(set, form, ['target', '_top']);
        }
      } catch (e) {}
      try {
        return apply(engine, form, args);
      } finally {
        if (own !== undefined) own === null ? apply(remove, form, ['target']) : apply(set, form, ['target', own]);
      }
    },
  }));

  // document.open with three arguments is window.open of the document's
  // window, which the engine calls itself, past the page's window.open.
  const Doc = Document.prototype, reopen = Doc.open;
  const view = Reflect.getOwnPropertyDescriptor(Doc, 'defaultView').get;
  replace(Doc, 'open', new Proxy(reopen, {
    apply(engine, doc, args) {
      if (args.length >= 3) {
        const own = apply(view, doc, []);
        if (own) return apply(own.open, own, [args[0], args[1], args[2]]);
      }
      return apply(engine, doc, args);
    },
  }));

  const attach = Element.prototype.attachShadow;
  if (typeof attach === 'function') {
    replace(Element.prototype, 'attachShadow', new Proxy(attach, {
      apply(engine, host, args) {
        const root = apply(engine, host, args);
        try {
          watch(root, open);
        } catch (e) {}
        return root;
      },
    }));
  }
}
