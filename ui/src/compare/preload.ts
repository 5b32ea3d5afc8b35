// Pictures are loaded and decoded before they are shown; one that fails gives null.

export type Preloader = (url: string | null) => Promise<string | null>;

export const preloadPicture: Preloader = async (url) => {
  if (!url) return null;
  const picture = new Image();
  picture.src = url;
  try {
    await picture.decode();
    return url;
  } catch {
    return null;
  }
};
