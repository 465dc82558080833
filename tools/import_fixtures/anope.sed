s|^	value = "services.example.com"|	value = "services.fixture"|
s|^	port = 7000|	port = @SPORT@|
s|^	password = "mypassword"|	password = "linkpass"|
s|^	pid = "/var/run/anope/anope.pid"|	pid = "@DIR@/anope.self"|
s|^#oper$|oper|
s|^	#name = "nick1"|	name = "admin"|
s|^module { name = "enc_sha256" }|module { name = "@ENC@" }|
s|^	casemap = "ascii"|	casemap = "rfc1459"|
s|^	name = "services.example.com"|	name = "services.fixture"|
