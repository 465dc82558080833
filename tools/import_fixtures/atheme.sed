s|^loadmodule "modules/crypto/posix";|@CRYPTO@|
s|^loadmodule "modules/misc/httpd";|#&|
s|^loadmodule "modules/transport/xmlrpc";|#&|
s|^#loadmodule "modules/nickserv/cert";|loadmodule "modules/nickserv/cert";|
s|^#loadmodule "modules/infoserv/main";|loadmodule "modules/infoserv/main";|
s|name = "services.int";|name = "services.fixture";|
s|numeric = "00A";|numeric = "0AA";|
s|uplink "irc.example.net"|uplink "hub.fixture"|
s|send_password = "mypassword";|send_password = "linkpass";|
s|receive_password = "theirpassword";|receive_password = "linkpass";|
s|port = 6667;|port = @SPORT@;|
s|^operator "jilles"|operator "admin"|
s|^logfile "var/|logfile "@DIR@/|
