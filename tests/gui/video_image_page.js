// The page's script of the window test of a run for another user's home: as any script of
// the page could, it shows an image whose data is typed as a video and draws such data into a
// bitmap, which start the web engine's media framework in the page's process. It says when
// both have been tried ("TVA-TEST video image tried ...").
(async () => {
  // The first bytes of an MP4 file.
  const start = 'AAAAGGZ0eXBtcDQyAAAAAG1wNDJpc29t';
  const shown = new Promise((done) => {
    const image = document.createElement('img');
    image.onload = () => done('shown');
    image.onerror = () => done('not shown');
    image.src = 'data:video/mp4;base64,' + start;
    document.body.appendChild(image);
  });
  let bitmap;
  try {
    const bytes = Uint8Array.from(atob(start), (c) => c.charCodeAt(0));
    await createImageBitmap(new Blob([bytes], { type: 'video/mp4' }));
    bitmap = 'drawn';
  } catch (e) {
    bitmap = 'not drawn';
  }
  console.log('TVA-TEST video image tried: image ' + (await shown) + ', bitmap ' + bitmap);
})();
