// The start page: the station, registered as chrome by the launcher.
pref("toolkit.defaultChromeURI", "chrome://vos3d/content/station.xhtml");
