// The built-in registration catalog: what the game client expects to find about a client version.
#pragma once

namespace reg {

// Holds the registration catalog as JSON text that LoadCatalog parses at run time, so a syntax
// mistake shows up there and not when compiling. The names inside must match those listed in the
// fields() methods of Catalog, Module, Portal and Sound. BuildPlan then turns the rows into
// registry entries: a row's key becomes the subkey name under the client root, and its folder and
// file decide whether it is registered. The raw string ends only at its JSON delimiter, so quotes
// and names such as "Yammo (English)" need no escaping.
inline constexpr const char* kCatalogJSON = R"JSON({
  "comment": [
    "Registration catalog of the game client: games, computer players, the portal and sound events.",
    "A row whose module file is absent from a version directory is not registered but listed as missing."
  ],
  "games": [
    {"key": "backgammon", "name": "Backgammon", "room_type": 7, "module": "ZELBackgammonDll.gm"},
    {"key": "chess", "name": "Chess", "room_type": 8, "module": "ZELChessDll.gm"},
    {"key": "checkers", "name": "Checkers", "room_type": 4, "module": "ZELCheckersDll.gm"},
    {"key": "reversi", "name": "Reversi", "room_type": 5, "module": "ZELReversiDll.gm"},
    {"key": "hearts", "name": "Hearts", "room_type": 3, "module": "ZELHeartsDll.gm"},
    {"key": "lexora", "name": "Lexora", "room_type": 2, "module": "ZELLexoraDll.gm"}
  ],
  "bots": [
    {"key": "Dicero", "name": "Basic Backgammon Bot", "server_bot": 7, "dir": "CPM/Dicero", "module": "Dicero.dll", "cp_id": 200309, "module_id": "bot-backgammon-dicero"},
    {"key": "AdvDicero", "name": "Advanced Backgammon Bot", "server_bot": 7, "dir": "CPM/AdvDicero", "module": "advdicero.bgcpm", "cp_id": 200512, "module_id": "bot-backgammon-advdicero"},
    {"key": "CorvaneBot", "name": "Corvane Bot", "server_bot": 8, "dir": "CPM/CorvaneBot", "module": "CorvaneBot.chcpm", "cp_id": 200504, "module_id": "bot-chess-corvane"},
    {"key": "karvelin", "name": "Karvelin", "server_bot": 4, "dir": "CPM/karvelin", "module": "Karvelin.chcpm", "cp_id": 976545, "module_id": "bot-checkers-karvelin"},
    {"key": "Ophira", "name": "Ophira", "server_bot": 5, "dir": "CPM/Oph", "module": "oph.ocpm", "cp_id": 823644, "module_id": "bot-reversi-oph"},
    {"key": "lepric", "name": "Lepric", "server_bot": 5, "dir": "CPM/lepric", "module": "lepric.dll", "cp_id": 328714, "module_id": "bot-reversi-lepric"},
    {"key": "castrel", "name": "Castrel", "server_bot": 5, "dir": "CPM/castrel", "module": "cs1.ocpm", "cp_id": 732457, "module_id": "bot-reversi-castrel"},
    {"key": "tolvin", "name": "Tolvin", "server_bot": 5, "dir": "CPM/tolv", "module": "tolv.ocpm", "cp_id": 502398, "module_id": "bot-reversi-tolvin"},
    {"key": "Cardello", "name": "Cardello", "server_bot": 3, "dir": "CPM/Cardello", "module": "cardello.hcpm", "cp_id": 10907, "module_id": "bot-hearts-cardello"},
    {"key": "CardelloR", "name": "Cardello Red", "server_bot": 3, "dir": "CPM/Cardello", "module": "cardellor.hcpm", "cp_id": 11112, "module_id": "bot-hearts-cardellor"},
    {"key": "yammo_1", "name": "Yammo (English)", "server_bot": 2, "dir": "CPM/Yammo", "module": "Yammo_1.wcpm", "cp_id": 34936001, "module_id": "bot-lexora-yammo-en"},
    {"key": "yammo_2", "name": "Yammo (French)", "server_bot": 2, "dir": "CPM/Yammo", "module": "Yammo_2.wcpm", "cp_id": 34936002, "module_id": "bot-lexora-yammo-fr"},
    {"key": "yammo_3", "name": "Yammo (German)", "server_bot": 2, "dir": "CPM/Yammo", "module": "Yammo_3.wcpm", "cp_id": 34936003, "module_id": "bot-lexora-yammo-de"},
    {"key": "yammo_4", "name": "Yammo (Portuguese)", "server_bot": 2, "dir": "CPM/Yammo", "module": "Yammo_4.wcpm", "cp_id": 34936004, "module_id": "bot-lexora-yammo-pt"},
    {"key": "yammo_5", "name": "Yammo (Russian)", "server_bot": 2, "dir": "CPM/Yammo", "module": "Yammo_5.wcpm", "cp_id": 34936005, "module_id": "bot-lexora-yammo-ru"},
    {"key": "yammo_6", "name": "Yammo (Spanish)", "server_bot": 2, "dir": "CPM/Yammo", "module": "Yammo_6.wcpm", "cp_id": 34936006, "module_id": "bot-lexora-yammo-es"},
    {"key": "yammo_8", "name": "Yammo (Italian)", "server_bot": 2, "dir": "CPM/Yammo", "module": "Yammo_8.wcpm", "cp_id": 34936008, "module_id": "bot-lexora-yammo-it"},
    {"key": "yammo_9", "name": "Yammo (Dutch)", "server_bot": 2, "dir": "CPM/Yammo", "module": "Yammo_9.wcpm", "cp_id": 34936009, "module_id": "bot-lexora-yammo-nl"},
    {"key": "yammo_10", "name": "Yammo (Greek)", "server_bot": 2, "dir": "CPM/Yammo", "module": "Yammo_10.wcpm", "cp_id": 34936010, "module_id": "bot-lexora-yammo-gr"}
  ],
  "portal": {
    "key": "portal_0", "name": "Dunmere Portal", "dir": "Portal/Dunmere", "domain": "portal.dunmere.example",
    "values": {"Avail.ico": "ZELAvail.ico", "NoAvail.ico": "ZELNoAvail.ico", "Logo": "ZELLogo.bmp", "Info": "dunmere.info"}
  },
  "sounds": [
    {"event": "KRVCallinMyName", "label": "Названо ваше имя", "file": "KRVCallinMyName.wav"},
    {"event": "KRVFriendCame", "label": "Пришёл друг", "file": "KRVFriendCame.wav"},
    {"event": "KRVInvite", "label": "Приглашение за стол", "file": "KRVInvite.wav"},
    {"event": "KRVMyMove", "label": "Ваш ход", "file": "KRVMyMove.wav"},
    {"event": "KRVMatchSettingsOffered", "label": "Предложены условия партии", "file": "KRVMatchSettingsOffered.wav"},
    {"event": "KRVEnterChat", "label": "Вход в чат", "file": "dooropen.wav"},
    {"event": "KRVGammonMyDicesRolled", "label": "Нарды: ваш бросок", "file": "KRVGammonMyDicesRolled.wav"},
    {"event": "KRVGammonOppDicesRolled", "label": "Нарды: бросок соперника", "file": "KRVGammonOppDicesRolled.wav"},
    {"event": "KRVGammonStoneMove1", "label": "Нарды: ход шашкой", "file": "KRVGammonPieceMove1.wav"},
    {"event": "KRVGammonStoneMove2", "label": "Нарды: ход шашкой (второй)", "file": "KRVGammonPieceMove2.wav"},
    {"event": "KRVCheck", "label": "Шах", "file": "KRVCheck.wav"},
    {"event": "KRVChallenge", "label": "Вызов на партию", "file": "KRVChallenge.wav"}
  ]
})JSON";

}  // namespace reg
