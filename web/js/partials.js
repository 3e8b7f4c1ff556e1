// Fills every element with a data-include attribute with the partial file it names.

export async function includePartials(root) {
  const scope = root || document;
  // One after the other, in document order.
  for (const host of Array.from(scope.querySelectorAll("[data-include]"))) {
    const path = host.getAttribute("data-include");
    try {
      const response = await fetch(path);
      if (!response.ok) throw new Error(`status ${response.status}`);
      // Partials are the app's own embedded files, never outside text.
      host.innerHTML = await response.text();
    } catch (err) {
      console.error("includePartials failed", path, err);
    }
  }
}
