import { api } from './api.js';
import { setSession } from './store.js';

// The library as the server lists it, kept in the store for the Validate
// view's panels, with the feed's state for the top bar.
export async function loadCatalogue() {
  const data = await api.library();
  const specs = Array.isArray(data.specs) ? data.specs : [];
  setSession({
    catalogue: {
      categories: Array.isArray(data.categories) ? data.categories : [],
      specs,
      byId: new Map(specs.map((s) => [s.id, s])),
    },
    feed: data.feed ?? null,
  });
}
